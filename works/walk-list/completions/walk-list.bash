# bash completion for walk-list                            -*- shell-script -*-
#
# Options, the words of --order, and roots: the directories that match,
# then the other files. Sourced as it is or loaded by bash-completion, whose
# _init_completion and _filedir it uses where they are defined; without
# them it reads COMP_WORDS itself and completes names with compgen.

# The options that take a value in the next word (or after "=", or for a
# short one in the same word).
_walk_list_takes_value()
{
    case $1 in
        -d | --maxdepth | --max-depth | --mindepth | --min-depth | -E | --exclude | \
            --order | -j | --threads | --printf)
            return 0
            ;;
    esac
    return 1
}

# Roots: directories first, then the other files, each sorted.
_walk_list_roots()
{
    local -a dirs=() all=() rest=()
    local -A isDir=()
    local p
    if declare -F _filedir >/dev/null 2>&1; then
        COMPREPLY=()
        _filedir -d
        dirs=("${COMPREPLY[@]}")
        COMPREPLY=()
        _filedir
        all=("${COMPREPLY[@]}")
    else
        compopt -o filenames 2>/dev/null
        mapfile -t dirs < <(compgen -d -- "$cur")
        mapfile -t all < <(compgen -f -- "$cur")
    fi
    for p in "${dirs[@]}"; do
        isDir[$p]=1
    done
    for p in "${all[@]}"; do
        [[ ${isDir[$p]-} ]] || rest+=("$p")
    done
    # One list in this order, not sorted again by bash (bash 4.4 and later).
    if ((${#dirs[@]} > 1)); then
        mapfile -t dirs < <(printf '%s\n' "${dirs[@]}" | sort)
    fi
    if ((${#rest[@]} > 1)); then
        mapfile -t rest < <(printf '%s\n' "${rest[@]}" | sort)
    fi
    COMPREPLY=("${dirs[@]}" "${rest[@]}")
    compopt -o nosort 2>/dev/null
    return 0
}

_walk_list()
{
    local cur prev words cword split=false i w
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -s || return
    else
        # As _init_completion -s does: "--name", "=" and "value" (with "="
        # among COMP_WORDBREAKS, as it is by default) are one word again,
        # and a word "--name=value" is split into prev and cur.
        words=()
        for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
            if ((i > 0)) && [[ ${COMP_WORDS[i]} == = && ${COMP_WORDS[i - 1]} == --?* ]]; then
                words[${#words[@]} - 1]+='='
                ((i < COMP_CWORD)) || cword=$((${#words[@]} - 1))
                if ((i + 1 < ${#COMP_WORDS[@]})) && ((i + 1 <= COMP_CWORD)); then
                    ((i++))
                    words[${#words[@]} - 1]+=${COMP_WORDS[i]}
                    ((i < COMP_CWORD)) || cword=$((${#words[@]} - 1))
                fi
                continue
            fi
            words+=("${COMP_WORDS[i]}")
            ((i != COMP_CWORD)) || cword=$((${#words[@]} - 1))
        done
        [[ ${cword-} ]] || cword=${#words[@]}
        cur=${words[cword]-}
        ((cword > 0)) || return
        prev=${words[cword - 1]}
        if [[ $cur == --?*=* ]]; then
            prev=${cur%%=*}
            cur=${cur#*=}
            split=true
        fi
    fi

    # What the words before this one leave it to be: the value of an
    # option, or after "--" a root whatever it looks like.
    local wantsValue='' endOfOptions=''
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if [[ $wantsValue ]]; then
            wantsValue=
        elif [[ $w == -- ]]; then
            endOfOptions=1
            break
        elif _walk_list_takes_value "$w"; then
            wantsValue=$w
        fi
    done

    local option=''
    if $split; then
        option=$prev
    elif [[ $wantsValue ]]; then
        option=$wantsValue
    fi
    if [[ $option ]]; then
        # Only --order's value is one of a few words; a number, a pattern
        # or a format is the user's own to type.
        case $option in
            --order)
                mapfile -t COMPREPLY < <(compgen -W 'bytes dir' -- "$cur")
                ;;
            *)
                COMPREPLY=()
                ;;
        esac
        # Where "=" does not break words, the word replaced is all of
        # "--name=value".
        if $split && [[ $COMP_WORDBREAKS != *=* ]] && ((${#COMPREPLY[@]})); then
            COMPREPLY=("${COMPREPLY[@]/#/$option=}")
        fi
        return 0
    fi

    if [[ ! $endOfOptions && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-h --help -V --version --post -d
            --maxdepth --max-depth --mindepth --min-depth -x --xdev
            --one-file-system -E --exclude --order --stat --no-stat -L --follow
            -H --follow-root -j --threads -0 --print0 --printf' -- "$cur")
        return 0
    fi

    _walk_list_roots
} &&
    complete -F _walk_list walk-list

# ex: filetype=sh
