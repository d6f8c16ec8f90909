#include "private_libvirtd.hpp"

#include <chrono>

namespace plumo::contrib {
namespace {

using namespace std::chrono_literals;
using plumo::testing::ProcessResult;
using plumo::testing::run_process;

const std::string LIBVIRTD_SCRIPT = PLUMO_SOURCE_DIR "/scripts/libvirtd.sh";

}  // namespace

PrivateLibvirtd& PrivateLibvirtd::get() {
    static PrivateLibvirtd daemon;
    return daemon;
}

PrivateLibvirtd::PrivateLibvirtd() : port_(plumo::testing::free_port()) {
    uri_ = "qemu+tcp://root@127.0.0.1:" + std::to_string(port_) + "/system";
    ProcessResult r = run_process({"bash", LIBVIRTD_SCRIPT, "start",
                                   (dir_.path() / "libvirt").string(), std::to_string(port_)},
                                  {}, 120s);
    if (r.exit_status != 0) failure_ = "libvirtd.sh start: " + r.out + r.err;
}

PrivateLibvirtd::~PrivateLibvirtd() {
    run_process({"bash", LIBVIRTD_SCRIPT, "stop", (dir_.path() / "libvirt").string()}, {}, 60s);
}

std::filesystem::path PrivateLibvirtd::run_dir() const {
    return dir_.path() / "libvirt" / "run";
}

std::filesystem::path PrivateLibvirtd::config_dir() const {
    return dir_.path() / "libvirt" / "etc";
}

ProcessResult PrivateLibvirtd::virsh(std::vector<std::string> args) const {
    args.insert(args.begin(), {"virsh", "-c", uri_});
    return run_process(args, {}, 60s);
}

std::string PrivateLibvirtd::define(const std::string& name,
                                    const std::vector<plumo::testing::GuestNic>& nics,
                                    bool start_paused) const {
    plumo::testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "domain.xml";
    plumo::testing::write_file(file, plumo::testing::guest_xml(name, nics));
    ProcessResult r = virsh({"define", file.string()});
    if (r.exit_status != 0) return "virsh define " + name + ": " + r.out + r.err;
    if (start_paused) {
        r = virsh({"start", "--paused", name});
        if (r.exit_status != 0) return "virsh start " + name + ": " + r.out + r.err;
    }
    return {};
}

}  // namespace plumo::contrib
