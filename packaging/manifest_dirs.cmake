# The folders where each package format puts the system-wide manifests: those the browsers of the
# distributions that use that format read. Debian's Firefox reads /usr/lib/mozilla only; Fedora's
# 64-bit Firefox reads /usr/lib64/mozilla, and /usr/lib/mozilla is kept for 32-bit and other builds.
set(qap_manifest_name com.qapdun.qaplyxbe.json)
set(qap_chromium_manifest_dirs
    /etc/chromium/native-messaging-hosts
    /etc/opt/chrome/native-messaging-hosts
    /etc/opt/edge/native-messaging-hosts)
set(qap_firefox_manifest_dirs_DEB /usr/lib/mozilla/native-messaging-hosts)
set(qap_firefox_manifest_dirs_RPM
    /usr/lib64/mozilla/native-messaging-hosts
    /usr/lib/mozilla/native-messaging-hosts)
