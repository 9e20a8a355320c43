#!/usr/bin/env bash
# The sources configured and built again in FOLDER, apart from this build, with warnings as
# errors:
#   compiler_checks.sh clang    SOURCE FOLDER   by clang, with the tests that need nothing run
#   compiler_checks.sh standard SOURCE FOLDER   at the C++ standard given on the command line
# Exit status 77 is a skip: a missing tool, outside CI.
set -euo pipefail

. "$(dirname "$0")/verdict.sh"
. "$(dirname "$0")/../scripts/processes.sh"
check=$1 source=$2
folder_argument compiler_checks.sh FOLDER "${3-}"
folder=$FOLDER
folder_renew "$folder"
# Inside the folder: nothing is written beside it, where a file of that name may be another's.
log=$folder/check.log

case $check in
clang)
  need clang++
  CXX=clang++ cmake -S "$source" -B "$folder" -DQALBOT_WERROR=ON >"$log" 2>&1 \
    && cmake --build "$folder" -j"$(nproc)" >>"$log" 2>&1 || { tail -40 "$log" >&2; fail "clang warns"; }
  ctest --test-dir "$folder" -L unprivileged --no-tests=error -j"$(nproc)" >>"$log" 2>&1 \
    || { tail -40 "$log" >&2; fail "the clang build fails its tests"; }
  echo "$(clang++ --version | head -1): built with -Werror; $(grep 'tests passed' "$log")"
  ;;
standard)
  cmake -S "$source" -B "$folder" -DCMAKE_CXX_STANDARD=20 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQALBOT_WERROR=ON \
    >"$log" 2>&1 || { cat "$log" >&2; fail "cmake could not configure"; }
  # Every file, the program's and the tests', at the standard asked for.
  standards=$(grep -o -- ' -std=[^ ]*' "$folder/compile_commands.json" | sort | uniq -c)
  [ "$(awk '{ print $2 }' <<<"$standards")" = -std=c++20 ] || fail "not every file is compiled at C++20: $standards"
  cmake --build "$folder" -j"$(nproc)" --target qalbot >>"$log" 2>&1 || { tail -40 "$log" >&2; fail "it does not build at C++20"; }
  echo "compiled at C++20, as asked:$(tr -s ' \n' ' ' <<<"$standards")"
  ;;
*)
  fail "unknown check $check"
  ;;
esac
