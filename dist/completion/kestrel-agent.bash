# bash completion for kestrel-agent                        -*- shell-script -*-
#
# Verbs, each verb's options and the values they take. Engine and lane
# names are asked of the program being completed (`list --json`) each time,
# so a lane added to the registry file completes at once; if that call
# fails, nothing is offered and nothing is printed.

# Names from `list --json`: "lane" entries, "engine" entries, or both,
# each once (glm is an engine and a lane).
_kestrel_agent_names() {
    local program=$1 out name
    local -A seen=()
    shift
    out=$("$program" list --json 2>/dev/null) || return 0
    local key pattern='"(lane|engine)":"([^"\\]*)"'
    while [[ $out =~ $pattern ]]; do
        key=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
        out=${out#*"${BASH_REMATCH[0]}"}
        [[ -n $name ]] || continue
        for wanted; do
            if [[ $key == "$wanted" && -z ${seen[$name]} ]]; then
                seen[$name]=1
                printf '%s\n' "$name"
            fi
        done
    done
}

# COMPREPLY from compgen, one candidate a line (directory names may hold
# spaces).
_kestrel_agent_reply() {
    mapfile -t COMPREPLY < <(compgen "$@")
}

_kestrel_agent() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local program=${COMP_WORDS[0]/#\~/$HOME}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        if [[ $cur == -* ]]; then
            _kestrel_agent_reply -W '--help -h --describe --version' -- "$cur"
        else
            _kestrel_agent_reply -W 'run work list engines' -- "$cur"
        fi
        return 0
    fi

    local verb=${COMP_WORDS[1]} options values
    case $verb in
        run)
            values='--engine --lane --model --cwd --tools --timeout'
            options="$values --json --help"
            ;;
        work)
            values='--tools --lane --model --role --cwd --db --timeout --max-iterations
                    --approvals --resume-action --session --decision'
            options="$values --json --help"
            ;;
        list | engines)
            values=''
            options='--json --help'
            ;;
        *) return 0 ;;
    esac

    # Walk the words before this one: an option that takes a value takes
    # the next word, whatever it is; everything else not a flag is a
    # positional.
    local i word wants='' positionals=0
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $wants ]]; then
            wants=''
        elif [[ " ${values//$'\n'/ } " == *" $word "* ]]; then
            wants=$word
        elif [[ $word != --?* ]]; then
            ((positionals++))
        fi
    done

    case $wants in
        --tools)
            if [[ $verb == work ]]; then
                _kestrel_agent_reply -W 'none ro rw' -- "$cur"
            else
                _kestrel_agent_reply -W 'none ro rw yolo' -- "$cur"
            fi
            ;;
        --approvals) _kestrel_agent_reply -W 'park reject' -- "$cur" ;;
        --decision) _kestrel_agent_reply -W 'approve deny' -- "$cur" ;;
        --engine)
            _kestrel_agent_reply -W "$(_kestrel_agent_names "$program" engine lane)" -- "$cur"
            ;;
        --lane)
            _kestrel_agent_reply -W "$(_kestrel_agent_names "$program" lane)" -- "$cur"
            ;;
        --cwd)
            compopt -o filenames 2>/dev/null
            _kestrel_agent_reply -d -- "$cur"
            ;;
        --db)
            compopt -o filenames 2>/dev/null
            _kestrel_agent_reply -f -- "$cur"
            ;;
        ?*) ;;  # free text: a model, a role, a number, an id
        *)
            if [[ $cur == -* ]]; then
                _kestrel_agent_reply -W "$options" -- "$cur"
            elif [[ $verb == run ]] && ((positionals == 0)); then
                # The first word of `run` may name an engine or a lane.
                _kestrel_agent_reply -W "$(_kestrel_agent_names "$program" engine lane)" -- "$cur"
            fi
            ;;
    esac
    return 0
}

complete -F _kestrel_agent kestrel-agent
