# The tests the macOS workflow runs: every test except those with these CTest
# labels. Sourced by .github/workflows/macos.yml and by tools/test.sh (on a Mac,
# and with --macos-like on Linux), so a Mac and its likeness here run the same
# selection. Why each label stays off macOS:
#   parent_death  needs the kernel to kill the children when the shell dies
#                 (PR_SET_PDEATHSIG), which only Linux has; on macOS the
#                 watchdog does that, and its tests run there
#   linux         reads /proc or another interface only Linux has
QUILLORA_MACOS_EXCLUDED_LABELS='^(parent_death|linux)$'
