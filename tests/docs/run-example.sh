#!/bin/sh
# Runs a guide page's program with folders of its own (agent, events, uploads, plug-ins) in a
# scratch folder, removed afterwards; exits as the program does.
#   run-example.sh PROGRAM
set -u
scratch=$(mktemp -d) || exit 1
export ORX_AGENT_DIR="$scratch/agent" ORX_EVENT_DIR="$scratch/events"
export ORX_UPLOADS_DIR="$scratch/uploads" ORX_PLUGINS_DIR="$scratch/plugins"
mkdir -p "$ORX_PLUGINS_DIR"
"$1"
status=$?
rm -rf "$scratch"
exit $status
