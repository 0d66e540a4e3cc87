#!/usr/bin/env bash
# Builds the example host, lets it scan the zam plug-ins and three failing fixture modules (one
# crashes, one throws, one needs a library that is not there) under a virtual display (Xvfb),
# and saves a picture of its window: docs/plugin-host.png.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-tests.sh
source scripts/builds.sh
configure_and_build release telvor-plugin-host FixtureCrash FixtureThrowsStd FixtureNeedsMissingLibrary

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/plugins"
cp -r /usr/lib/vst3/*.vst3 "$build/fixtures/FixtureCrash.vst3" "$build/fixtures/FixtureThrowsStd.vst3" \
    "$build/fixtures/FixtureNeedsMissingLibrary.vst3" "$work/plugins/"

mkdir -p docs
xvfb-run -a -s "-screen 0 1280x800x24" \
    "$artefacts/telvor-plugin-host" \
    --settings "$work/settings.xml" --scan "$work/plugins" --screenshot "$PWD/docs/plugin-host.png" --quit
echo "docs/plugin-host.png"
