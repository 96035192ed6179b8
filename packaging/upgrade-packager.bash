# bash completion for upgrade-packager                     -*- shell-script -*-

_upgrade_packager()
{
    local cur prev words cword
    _init_completion || return

    local commands="package check verify info"
    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "-h --help --help-all -v --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi
    local command=${words[1]}

    case $prev in
        --product)
            COMPREPLY=($(compgen -W "40 41 42 43 44 ZENT KAVO Quorvane HOLM VIRM" -- "$cur"))
            return
            ;;
        --platform)
            COMPREPLY=($(compgen -W "0 1 2 3 不区分 Windows Linux Kylin" -- "$cur"))
            return
            ;;
        --update-db)
            COMPREPLY=($(compgen -W "0 1" -- "$cur"))
            return
            ;;
        --from | --to | --name)
            return
            ;;
    esac

    local options="--json -q --quiet -h --help"
    case $command in
        package | check)
            options+=" --product --platform --update-db --from --to --name"
            ;;
        verify | info) ;;
        *)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    # Which positional argument this is, options and their values left out.
    local i positional=0
    for ((i = 2; i < cword; i++)); do
        case ${words[i]} in
            --product | --platform | --update-db | --from | --to | --name) ((i++)) ;;
            -*) ;;
            *) ((positional++)) ;;
        esac
    done
    case $command:$positional in
        package:0 | check:0 | verify:1)
            _filedir -d
            ;;
        verify:0 | info:0)
            _filedir rcc
            ;;
    esac
} &&
    complete -F _upgrade_packager upgrade-packager

# ex: filetype=sh
