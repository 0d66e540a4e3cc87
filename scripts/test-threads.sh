#!/usr/bin/env bash
# The host's threaded code under ThreadSanitizer, with real scanners behind it: the coordinator
# and its link threads, sessions, the pool, the job with its storing thread, the tool and the
# KnownPluginList scanner.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/test-sanitized.sh thread \
    "^(ScanPoolTest|ScanJobTest|OutOfProcessPluginScannerTest|HostileScanner|HostileFiles|ScanTest|LostLinkTest|StartupTest|ScannerContainment|HostileInputTest|ScanTool|ScanCacheFile)\\."
