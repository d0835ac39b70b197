# The run: each road on a disk of its own (vda, vdb, ...), each disk's
# writes logged by the host. For each: the files made and the file system
# unmounted clean, mounted again as the test has it, then the marks the
# replayer goes by around one run of the tool, which runs as a user.

# The kernel's own write-back, made short so that a run sees it.
sysctl -q -w vm.dirty_writeback_centisecs=50 vm.dirty_expire_centisecs=100
[ -e /proc/sys/fs/xfs/xfssyncd_centisecs ] && echo 100 > /proc/sys/fs/xfs/xfssyncd_centisecs
# setup ROAD DIR: the files the road's run starts from, in DIR.
setup() {
  mkdir "$2" || return 1
  case $1 in
    in_place) cp /data/S.raw "$2/S.iff" ;;
    *) cp /data/S.v8 "$2/S.v8" ;;
  esac || return 1
  case $1 in
    replaced | direct) cp /data/old.iff "$2/S.iff" || return 1 ;;
  esac
  chown -R 1000:1000 "$2" || return 1
  case $1 in
    # A directory the user may not write, the file in it the user's.
    direct) chown 2000:2000 "$2" && chmod 555 "$2" ;;
    # Where a file can be made but never renamed.
    append_only) crash_guest append_only "$2" ;;
  esac
}

set -- $roads
for dev in $disks; do
  road=$1
  shift
  m=/m/$dev
  mkdir -p "$m"
  # Small requests: many points to crash at.
  echo "$max_sectors_kb" > "/sys/block/$dev/queue/max_sectors_kb"
  mount -t "$fs" -o "$options" "/dev/$dev" "$m" || { echo "crash harness: $dev: cannot mount"; continue; }
  if ! setup "$road" "$m/t"; then
    echo "crash harness: $fs $road: the files could not be made"
    continue
  fi
  sync
  umount "$m"
  mount -t "$fs" -o "$options" "/dev/$dev" "$m"
  crash_guest mark "/dev/$dev" "$fs_size" ready
  sleep "$linger"
  crash_guest mark "/dev/$dev" "$fs_size" start
  case $road in
    in_place) input=S.iff ;;
    *) input=S.v8 ;;
  esac
  echo "crash harness: $fs $road"
  crash_guest run "/dev/$dev" "$fs_size" 1000 1000 "$m/t" /bin/covox2svx "$input" 8000
  # Past the kernel's own write-back, so that the states after the line
  # include it.
  sleep "$linger"
  crash_guest mark "/dev/$dev" "$fs_size" ended
done
