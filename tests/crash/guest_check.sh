# The check: each disk holds the crash states of one road end to end, and
# /lists/ROAD says which is which. Each state is checked as a machine that
# boots after the crash would: the file system's own check where it has
# one run first (ext4), its log replayed at mount (ext4's journal, XFS,
# btrfs); then what the names hold, a line each for the host to judge.
mkdir -p /m
# A watchdog: a kernel that hangs on a state (seen once, an unmount of
# btrfs under qemu's software CPU) ends the check within a minute, its
# blocked tasks shown, instead of holding it until the host gives up.
echo 1 > /proc/sys/kernel/sysrq
(
  last=
  while sleep 30; do
    at=$(cat /tmp/at 2> /dev/null)
    if [ -n "$at" ] && [ "$at" = "$last" ]; then
      dmesg -n 7
      echo w > /proc/sysrq-trigger
      sleep 2
      echo "crash harness: the check hung at $at"
      poweroff -n -f
    fi
    last=$at
  done
) &

# check_state LOOP: the fields after the phase of one state's line.
check_state() {
  fsck=
  if [ "$fs" = ext4 ]; then
    e2fsck -fy "$1" > /tmp/fsck 2>&1
    rc=$?
    [ "$rc" -lt 4 ] || fsck="e2fsck status $rc"
  fi
  if mount -t "$fs" "$1" /m 2> /tmp/mount; then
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
  crash_guest detach "$1" || fsck="$fsck; the loop device could not be detached"
  echo "$name|$input|$extra|$lost|$fsck"
}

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
    if ! loop=$(crash_guest attach "/dev/$dev" $((index * fs_size)) "$fs_size"); then
      echo "STATE|$road|$index|$k|$phase|unchecked|-|||the loop device could not be attached"
      continue
    fi
    echo "$road $index" > /tmp/at
    echo "STATE|$road|$index|$k|$phase|$(check_state "$loop" 2> /tmp/errors)"
  done < "/lists/$road"
done
