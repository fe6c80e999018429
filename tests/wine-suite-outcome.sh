# Sourced by the scripts that run a GoogleTest suite under Wine.
#
# Wine's server kills (SIGKILL) a process that is still ending a second after it left the
# server, which a loaded machine can outlast; a failure or a crash inside a suite ends it with a
# Windows exit code instead. wine_suite_outcome STATUS REPORT prints the suite's status: 0 where
# it was killed so after its GoogleTest XML report said every test passed, else STATUS.
wine_suite_outcome() {
    local status=$1 report=$2
    if ((status == 137)) &&
        grep -Eq '<testsuites tests="[1-9][0-9]*" failures="0" disabled="[0-9]+" errors="0"' \
            "$report"; then
        echo "wine: every test passed; Wine's server killed the suite as it ended" >&2
        status=0
    fi
    echo "$status"
}

# The report's path as the suite is given it: Z: is the root of this machine's files in every
# prefix.
wine_report_path() {
    local path=$1
    echo "Z:${path//\//\\}"
}
