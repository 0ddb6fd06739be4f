#!/usr/bin/env bash
# CI step: every C++ file follows .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install.sh clang-format

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "every C++ file is formatted"
