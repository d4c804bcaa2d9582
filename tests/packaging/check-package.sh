#!/bin/bash
# The Debian package of a build tree, checked without installing it: its files and dependencies
# (dpkg-deb), lintian, the systemd unit (systemd-analyze verify), the desktop entry, the manual pages
# (man) and the bash completions.
#   check-package.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
deb=${debs[0]}
[[ -f $deb ]] || fail "no package was made"

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for file in ./usr/bin/nimbrel-agent ./usr/bin/nimbrel-phone ./usr/libexec/nimbrel-agent/nimbrel-agent-headless \
    ./usr/libexec/nimbrel-agent/nimbrel-agent-desktop \
    ./usr/lib/systemd/user/nimbrel-agent.service \
    ./usr/share/applications/nimbrel-agent.desktop ./usr/share/man/man1/nimbrel-agent.1.gz \
    ./usr/share/man/man1/nimbrel-phone.1.gz ./usr/share/bash-completion/completions/nimbrel-agent \
    ./usr/share/bash-completion/completions/nimbrel-phone ./usr/share/doc/nimbrel-agent/copyright \
    ./usr/share/doc/nimbrel-agent/changelog.gz ./usr/share/icons/hicolor/scalable/apps/nimbrel-agent.svg \
    ./usr/share/icons/hicolor/22x22/apps/nimbrel-agent-phone.png ./usr/share/icons/hicolor/22x22/apps/nimbrel-agent-phone-waves-light.png; do
    grep -qxF "$file" "$work/files" || fail "the package lacks $file"
done
! grep -v '^\./usr/' "$work/files" | grep -qv '^\./$' || fail "the package puts files outside /usr"

depends=$(dpkg-deb -f "$deb" Depends)
for package in libqt6core6 libqt6network6 libqt6dbus6 libqt6widgets6 libqcoro6core0 libsecret-1-0 libqrencode4 libsystemd0 \
    libavcodec59 libyuv0 libpipewire-0.3-0 libxcb1 libxkbcommon0 tmux netcat-openbsd; do
    [[ $depends == *"$package"* ]] || fail "Depends lacks $package: $depends"
done

# Without a display the agent loads nothing of the screen and tray stack, and the command that starts
# either program no Qt at all; the program for a desktop has the tray.
root_libs() { dpkg-deb --fsys-tarfile "$deb" | tar -xO "$1" >"$work/program" && chmod +x "$work/program" && ldd "$work/program"; }
headless=./usr/libexec/nimbrel-agent/nimbrel-agent-headless
! root_libs $headless | grep -qE 'libQt6Gui|libQt6Widgets|libavcodec|libpipewire|libxcb\.|libwayland-client' ||
    fail "nimbrel-agent-headless loads the screen or tray stack: $(root_libs $headless | grep -E 'Qt6Gui|avcodec|pipewire')"
! root_libs ./usr/bin/nimbrel-agent | grep -q 'libQt6' || fail "the nimbrel-agent command loads Qt"
root_libs ./usr/libexec/nimbrel-agent/nimbrel-agent-desktop | grep -q libQt6Widgets || fail "nimbrel-agent-desktop lacks the tray"

# What it is, and under which licence (the copyright file in Debian's machine-readable format).
dpkg-deb -f "$deb" Description | grep -q 'its screen' || fail "the description does not name screen sharing"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/nimbrel-agent/copyright >"$work/copyright"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$work/copyright" &&
    grep -qx 'License: Apache-2.0' "$work/copyright" || fail "the copyright file does not say Apache-2.0 in the machine-readable form"

findings=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
[[ -z $findings ]] || fail "lintian: $findings"

dpkg-deb -x "$deb" "$work/root"
unit=$work/root/usr/lib/systemd/user/nimbrel-agent.service
# One unit for a desktop and a headless box: no --headless (the agent runs headless where there is no
# desktop, and takes one up that starts after it).
grep -qx 'ExecStart=/usr/bin/nimbrel-agent' "$unit" || fail "the unit does not start /usr/bin/nimbrel-agent"
grep -qx 'After=graphical-session.target' "$unit" || fail "the unit does not come after the desktop session"

grep -qx 'Type=notify' "$unit" || fail "the unit does not wait for the agent's notification"
# (Verified with the program where the unpacked package has it: verify wants it to exist.)
sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" "$unit" >"$work/nimbrel-agent.service"
findings=$(systemd-analyze verify --man=no "$work/nimbrel-agent.service" 2>&1) || fail "systemd-analyze: $findings"
[[ -z $findings ]] || fail "systemd-analyze: $findings"

findings=$(desktop-file-validate "$work/root/usr/share/applications/nimbrel-agent.desktop" 2>&1) || fail "desktop-file-validate: $findings"
[[ -z $findings ]] || fail "desktop-file-validate: $findings"

for page in nimbrel-agent nimbrel-phone; do
    file=$work/root/usr/share/man/man1/$page.1.gz
    findings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
    [[ -z $findings ]] || fail "man $page: $findings"
    MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q '^SYNOPSIS' || fail "man $page shows no synopsis"
done

# The completions: a command's second word, and a command's options.
completions=$work/root/usr/share/bash-completion/completions
got=$(bash -c "source '$completions/nimbrel-phone'; COMP_WORDS=(nimbrel-phone jobs r); COMP_CWORD=2; _nimbrel_phone; echo \"\${COMPREPLY[*]}\"")
[[ $got == run ]] || fail "completing 'nimbrel-phone jobs r' gave '$got'"
got=$(bash -c "source '$completions/nimbrel-agent'; COMP_WORDS=(nimbrel-agent log --f); COMP_CWORD=2; _nimbrel_agent; echo \"\${COMPREPLY[*]}\"")
[[ $got == --follow ]] || fail "completing 'nimbrel-agent log --f' gave '$got'"
echo "check-package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB; Depends: $depends"
