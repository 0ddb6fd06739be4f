#!/usr/bin/env bash
# CI step: every C++ file follows .clang-format, and the shell scripts pass shellcheck (the
# cluster driver above all, which must carry hostile names safely).
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install.sh clang-format shellcheck

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "every C++ file is formatted"

shellcheck -s bash tool/quorbel-cluster.in
echo "quorbel-cluster passes shellcheck"
