# The check: each disk holds the crash states of one road end to end, and
# /lists/ROAD says which is which. Each state is checked as a machine that
# boots after the crash would: the file system's own check where it has
# one run first (ext4), its log replayed at mount (ext4's journal, XFS,
# btrfs); then what the names hold, a line each for the host to judge.
mkdir -p /m
set -- $roads
for dev in $disks; do
  road=$1
  shift
  case $road in
    new | append_only) old=- ;;
    in_place) old=/data/S.raw ;;
    *) old=/data/old.iff ;;
  esac
  while read -r index k phase; do
    if ! crash_guest attach /dev/loop0 "/dev/$dev" $((index * fs_size)) "$fs_size"; then
      echo "STATE|$road|$index|$k|$phase|unchecked|-|||the loop device could not be attached"
      continue
    fi
    fsck=
    if [ "$fs" = ext4 ]; then
      e2fsck -fy /dev/loop0 > /tmp/fsck 2>&1
      rc=$?
      [ "$rc" -lt 4 ] || fsck="e2fsck status $rc"
    fi
    if mount -t "$fs" /dev/loop0 /m 2> /tmp/mount; then
      name=$(crash_guest judge /m/t/S.iff /data/conversion.iff "$old")
      input=-
      [ "$road" = in_place ] || input=$(crash_guest judge /m/t/S.v8 /data/S.v8 -)
      extra=$(ls -A /m/t | grep -v -x -e S.iff -e S.v8 | tr '\n' ' ')
      # What fsck put in lost+found, each judged as the name is.
      lost=
      for f in /m/lost+found/*; do
        [ -e "$f" ] && lost="$lost$(crash_guest judge "$f" /data/conversion.iff "$old");"
      done
      umount /m
    else
      name="unmountable: $(tr '\n' ' ' < /tmp/mount)"
      input=- extra= lost=
    fi
    crash_guest detach /dev/loop0 || fsck="$fsck; the loop device could not be detached"
    echo "STATE|$road|$index|$k|$phase|$name|$input|$extra|$lost|$fsck"
  done < "/lists/$road"
done
