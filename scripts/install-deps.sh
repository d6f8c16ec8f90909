#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the local demo need.
# Idempotent: packages already present are skipped, so a second run costs a dpkg query.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git
  libvirt-dev libssh2-1-dev librabbitmq-dev libboost-dev libboost-system-dev
  libnghttp2-dev zlib1g-dev prometheus-cpp-dev libspdlog-dev libfmt-dev
  libcrypt-dev libssl-dev libyaml-cpp-dev
  libsystemd-dev # sd_notify: readiness, status and the watchdog under systemd
  # tests, sanitizers, fuzzing, benchmarks
  libgtest-dev libgmock-dev googletest nlohmann-json3-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format shellcheck
  systemd # systemd-analyze verify and security check the packaged unit
  lintian man-db # the package checked as Debian checks its own, its manual page read
  bubblewrap # the packaged unit's confinement, rebuilt without systemd
  # real peers and clients used by the tests and the demo
  curl nghttp2-client prometheus procps iproute2 util-linux openssl
  whois # mkpasswd: bcrypt hashes for the end-to-end world's and the demo's basic auth
  rabbitmq-server amqp-tools openssh-server openssh-client
  libvirt-daemon libvirt-daemon-driver-qemu libvirt-clients qemu-system-x86
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: need root to install: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
