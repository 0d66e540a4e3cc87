# Sourced by the setup scripts that build something from Debian's source archive, with $work
# set to their working folder. Sets apt_src: the options with which apt-get reaches the source
# archive, through the same package source as the binaries, and reads its lists up to date.
# The deb-src entry and the lists sit in $work, used for these downloads alone, so the
# machine's normal package lists are left as they were.
sources="$work/sources.list.d"
mkdir -p "$sources" "$work/lists/partial"
for uri in http://deb.debian.org/debian http://deb.debian.org/debian-security; do
    suites="bookworm bookworm-updates"
    [[ $uri == *security ]] && suites="bookworm-security"
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' \
        "$uri" "$suites" >>"$sources/telvor-src.sources"
done

apt_src=(-o Dir::Etc::SourceParts="$sources" -o Dir::Etc::SourceList=/dev/null
         -o Dir::State::Lists="$work/lists" -o APT::Sandbox::User=root)
apt-get "${apt_src[@]}" update -q
