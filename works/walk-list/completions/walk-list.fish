# fish completion for walk-list: its options, the words of --order, and
# roots, the directories that match before the other files.

# Roots: what fish's own file completion offers for the token, directories
# first.
function __walk_list_roots
    set -l paths (complete -C"__walk_list_no_such_command "(commandline -ct) | string replace -r '\t.*' '')
    set -q paths[1]; or return 0
    string match -r -- '.*/$' $paths
    string match -rv -- '.*/$' $paths
end

complete -c walk-list -f
# Roots, in that order. fish itself offers none where an option's value is
# due (the options below that take one say so with -x), and no option
# after "--".
complete -c walk-list -k -a '(__walk_list_roots)'

complete -c walk-list -s h -l help -d 'Print the help text and exit'
complete -c walk-list -s V -l version -d 'Print the version and exit'
complete -c walk-list -l post -d 'List each directory after its contents'
complete -c walk-list -s d -l maxdepth -x -d 'Descend at most N levels below each root'
complete -c walk-list -l max-depth -x -d 'Descend at most N levels below each root'
complete -c walk-list -l mindepth -x -d 'List no entry above depth N'
complete -c walk-list -l min-depth -x -d 'List no entry above depth N'
complete -c walk-list -s x -l xdev -d 'Stay on the file system of each root'
complete -c walk-list -l one-file-system -d 'Stay on the file system of each root'
complete -c walk-list -s E -l exclude -x -d 'Leave out names that match a shell pattern'
complete -c walk-list -l order -x -a 'bytes\t"Ascending byte order of the names" dir\t"The order the directory lists them in"' -d 'The order of each directory\'s entries'
complete -c walk-list -l stat -d 'Take every entry\'s metadata (lstat each)'
complete -c walk-list -l no-stat -d 'Take types from the directory records (the default)'
complete -c walk-list -s L -l follow -d 'Follow symbolic links'
complete -c walk-list -s H -l follow-root -d 'Follow a root that is a symbolic link, and no link below it'
complete -c walk-list -s j -l threads -x -d 'Walk on N threads (0: one per CPU)'
complete -c walk-list -s 0 -d 'End each line with NUL'
complete -c walk-list -l print0 -d 'Print only the paths, each ended with NUL'
complete -c walk-list -l printf -x -d 'Print each entry as FORMAT says, as find -printf (%d %y %p %s, \\n \\0)'
