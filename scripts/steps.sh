# Sourced by the scripts a user runs. Before sourcing, set $logs to a folder for the steps' logs.
#   step NAME TITLE COMMAND...
# runs the command with its output in $logs/NAME.log and prints one line: the title and the
# time the step took. When the command fails, it shows the log's last lines and its path, and
# the script ends with the command's status.
mkdir -p "$logs"

step()
{
    local name="$1" title="$2"
    shift 2
    local log="$logs/$name.log" start=$SECONDS status=0
    printf '%-52s' "$title"
    "$@" >"$log" 2>&1 </dev/null || status=$?

    if [ "$status" -ne 0 ]; then
        printf 'failed after %d s\n\n' $((SECONDS - start))
        tail -n 25 "$log"
        printf '\nThe whole output of this step: %s\n' "$log"
        exit "$status"
    fi

    printf '%4d s\n' $((SECONDS - start))
}
