# bash completion for kestrel-agent                        -*- shell-script -*-
#
# Verbs, each verb's options and the values they take. Engine and lane
# names are asked of the program being completed (`list --json`) each time,
# so a lane added to the registry file completes at once; if that call
# fails, nothing is offered and nothing is printed.
#
# Engine and lane names are text from the shared registry file, written by
# whoever edits it. They are compared as literal text and never reach
# compgen -W, eval or an unquoted expansion, so nothing in a name is run,
# expanded, split or globbed on a Tab, and each is offered quoted for the
# place it goes, so the command line carries it as it is. (Readline's own
# quoting, -o filenames, would leave a leading "~" or "$" alone and append
# "/" when the expansion names a directory.)

# bash 3.2, macOS's /bin/bash, lacks what this script is written in
# (mapfile, negative subscripts, `local -`), so there the first Tab on
# kestrel-agent says once that it needs bash 4 and the completion is then
# removed. Sourcing stops at the `return`: bash 3.2 never reads the rest.
if [ "${BASH_VERSINFO[0]:-0}" -lt 4 ]; then
    _kestrel_agent_needs_bash4() {
        printf '\nkestrel-agent: its bash completion needs bash 4 or later, this is bash %s — %s\n' \
            "$BASH_VERSION" "use a newer bash (Homebrew: brew install bash), zsh or fish" >&2
        complete -r kestrel-agent
    }
    complete -F _kestrel_agent_needs_bash4 kestrel-agent
    return 0
fi

# The words of the command line up to the cursor, into the caller's
# `words` array, quotes and backslashes resolved as the shell will read
# them but nothing expanded. COMP_WORDS will not do: it is also split at
# COMP_WORDBREAKS (":", "(", "=", ...), which a lane name may hold.
# `committed` gets how much of the last word lies before the point where
# readline's own word begins (after the last unquoted break character, or
# after an opening quote still open), the part readline will not replace;
# `open` gets that quote character, if any.
_kestrel_agent_words() {
    local line=${COMP_LINE:0:COMP_POINT} c word='' quote='' started='' i
    words=() committed=0 open=
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=''; else word+=$c; fi
        elif [[ $c == '\' ]]; then
            ((i++))
            c=${line:i:1}
            if [[ $quote == '"' && $c != [\"\\\$\`] ]]; then word+='\'; fi
            word+=$c
        elif [[ -z $quote && ($c == "'" || $c == '"') ]]; then
            quote=$c started=1
            committed=${#word}
        elif [[ $quote == '"' && $c == '"' ]]; then
            quote=''
        elif [[ -z $quote && $c == [[:blank:]] ]]; then
            [[ -n $started ]] && words+=("$word")
            word='' started='' committed=0
        else
            word+=$c started=1
            if [[ -z $quote && $COMP_WORDBREAKS == *"$c"* ]]; then committed=${#word}; fi
        fi
    done
    words+=("$word") open=$quote
}

# COMPREPLY: the names given, as text for readline to put in place of its
# word: backslashes outside quotes (%q), or the rest of a quoted string,
# closed. One pass over them all: a registry may hold thousands.
_kestrel_agent_quote() {
    (($#)) || return 0
    case $open in
        "'") COMPREPLY=("${@//"'"/"'\\''"}") COMPREPLY=("${COMPREPLY[@]/%/"'"}") ;;
        '"')
            COMPREPLY=("${@//'\'/'\\'}") COMPREPLY=("${COMPREPLY[@]//'"'/'\"'}")
            COMPREPLY=("${COMPREPLY[@]//'$'/'\$'}") COMPREPLY=("${COMPREPLY[@]//'`'/'\`'}")
            COMPREPLY=("${COMPREPLY[@]/%/'"'}")
            ;;
        *) mapfile -t COMPREPLY < <(printf '%q\n' "$@") ;;
    esac
}

# Names from `list --json` of the kinds given after $1 and $2 ("lane",
# "engine") that begin with the literal text $2, into COMPREPLY minus their
# first $3 characters (what readline keeps); readline drops the repeats
# (glm is an engine and a lane). The JSON is split
# at every "{" in one pass, so each lane or engine object starts a piece
# with its key and the cost stays linear in the size of the registry (a
# registry of thousands of lanes completes at once). A name the JSON writer
# escaped other than \" \\ \/ holds a control character, which no command
# line carries safely: it is left out, as is a raw DEL or C1 control.
_kestrel_agent_names() {
    local program=$1 prefix=$2 keep=$3 json
    shift 3
    json=$("$program" list --json 2>/dev/null) || return 0
    local wanted=" $* " rest name i string='^(([^"\\]|\\.)*)"'
    local -a pieces found
    _kestrel_agent_split "$json"
    for ((i = 0; i < ${#pieces[@]}; i++)); do
        rest=${pieces[i]}
        if [[ $rest == '"lane":"'* && $wanted == *' lane '* ]]; then
            rest=${rest:8}
        elif [[ $rest == '"engine":"'* && $wanted == *' engine '* ]]; then
            rest=${rest:10}
        else
            continue
        fi
        name=${rest%%'"'*}
        if [[ $name == "$rest" || $name == *'\'* ]]; then
            # A "{" in the name split it, or it holds escapes: glue the
            # pieces back up to the string's closing quote and decode,
            # \\ first through a placeholder no JSON text holds raw.
            while [[ ! $rest =~ $string ]] && ((i + 1 < ${#pieces[@]})); do
                rest+="{${pieces[++i]}"
            done
            [[ $rest =~ $string ]] || continue
            name=${BASH_REMATCH[1]//'\\'/$'\1'} name=${name//'\"'/'"'}
            name=${name//'\/'/'/'}
            [[ $name != *'\'* ]] || continue
            name=${name//$'\1'/'\'}
        fi
        [[ -n $name && $name == "$prefix"* && $name != *[[:cntrl:]]* ]] && found+=("${name:keep}")
    done
    _kestrel_agent_quote "${found[@]}"
}

# The caller's `pieces`: $1 split at every "{", no globbing.
_kestrel_agent_split() {
    local - IFS='{'
    set -f
    pieces=($1)
}

# COMPREPLY from compgen over fixed words of this script or the file
# system, one candidate a line (directory names may hold spaces).
_kestrel_agent_reply() {
    mapfile -t COMPREPLY < <(compgen "$@")
}

_kestrel_agent() {
    local cur=${COMP_WORDS[COMP_CWORD]} committed open
    local -a words
    _kestrel_agent_words
    local program=${words[0]/#\~/$HOME} typed=${words[-1]}
    COMPREPLY=()

    if ((${#words[@]} == 2)); then
        if [[ $cur == -* ]]; then
            _kestrel_agent_reply -W '--help -h --describe --version' -- "$cur"
        else
            _kestrel_agent_reply -W 'run work list engines help' -- "$cur"
        fi
        return 0
    fi

    local verb=${words[1]} options values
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
        help)
            ((${#words[@]} == 3)) && _kestrel_agent_reply -W 'run work list' -- "$cur"
            return 0
            ;;
        *) return 0 ;;
    esac

    # Walk the words before this one as the program reads them: an option
    # that takes a value takes the next word, whatever it is ("--opt=value"
    # holds its own); "--" ends the options; every other word is a
    # positional.
    local i word wants='' positionals=0 ended=''
    for ((i = 2; i < ${#words[@]} - 1; i++)); do
        word=${words[i]}
        if [[ -n $wants ]]; then
            wants=''
        elif [[ -n $ended ]]; then
            ((positionals++))
        elif [[ $word == -- ]]; then
            ended=1
        elif [[ " ${values//$'\n'/ } " == *" $word "* ]]; then
            wants=$word
        elif [[ $word != -?* ]]; then
            ((positionals++))
        fi
    done
    # "--opt=value": the value is completed as after "--opt ". Readline
    # breaks its word at "=", so it replaces only the value part.
    if [[ -z $wants && -z $ended && $typed == --*=* ]]; then
        wants=${typed%%=*}
        [[ " ${values//$'\n'/ } " == *" $wants "* ]] || return 0
        local value=${typed#*=}
        committed=$((committed - ${#wants} - 1))
        ((committed >= 0)) || committed=0
        typed=$value cur=${value:committed}
    fi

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
        --engine) _kestrel_agent_names "$program" "$typed" "$committed" engine lane ;;
        --lane) _kestrel_agent_names "$program" "$typed" "$committed" lane ;;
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
            if [[ $typed == -* && -z $ended ]]; then
                _kestrel_agent_reply -W "$options" -- "$cur"
            elif [[ $verb == run ]] && ((positionals == 0)); then
                # The first word of `run` may name an engine or a lane.
                _kestrel_agent_names "$program" "$typed" "$committed" engine lane
            fi
            ;;
    esac
    return 0
}

complete -F _kestrel_agent kestrel-agent
