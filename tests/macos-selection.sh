# The tests the macOS workflow runs: every test except those with these CTest
# labels. Sourced by .github/workflows/macos.yml and by tools/test.sh (on a Mac,
# and with --macos-like on Linux), so a Mac and its likeness here run the same
# selection. Why each label stays off macOS:
#   parent_death  needs the kernel to kill the children when the shell dies
#                 (PR_SET_PDEATHSIG), which only Linux has; on macOS the
#                 watchdog does that, and its tests run there
#   linux         reads /proc or another interface only Linux has
QUILLORA_MACOS_EXCLUDED_LABELS='^(parent_death|linux)$'

# The commands on a Mac's search path while those tests run: what macOS 13
# ships in /bin, /usr/bin, /usr/sbin and /sbin, then what the workflow adds.
# tools/test.sh --macos-like runs the tests with a search path of only these
# (this machine's copies of them), so a test that reaches for flock, setsid,
# prlimit, timeout, nproc, stdbuf, unshare or another command a Mac lacks
# fails here as it would there; the workflow checks on the Mac that each is
# there. One name per word; keep each group sorted.
QUILLORA_MACOS_COMMANDS='
  bash cat chmod cp csh dash date dd df echo ed expr hostname kill ksh link ln ls
  mkdir mv pax ps pwd realpath rm rmdir sh sleep stty sync tcsh test unlink zsh
  awk base64 basename bc bzip2 cal cmp column comm cpio crontab curl cut diff
  dirname du env expand false file find fmt fold getconf getopt grep groups
  gunzip gzip head hexdump iconv id install join jot killall last less lockf
  locale logger logname look make man mkfifo mktemp more nc nice nl nohup od
  open osascript paste patch perl pgrep pkill plutil pr printenv printf readlink
  renice rev rsync say scp script sdiff sed seq sftp shasum sort split sqlite3
  ssh stat strings su sudo sum sw_vers tail tar tee time top touch tput tr true
  tty uname uncompress unexpand uniq unzip uptime users uuidgen vi vim w wc what
  whereis which who whoami xargs xattr xxd yes zcat zip
  chown chroot diskutil dtrace ioreg lsof netstat scutil sysctl system_profiler
  ifconfig md5 mknod mount ping umount
'
QUILLORA_MACOS_ADDED_COMMANDS='cmake ctest python3 git'
