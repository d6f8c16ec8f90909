#include "driver.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <variant>

#include "config/options.hpp"
#include "errors/report.hpp"
#include "logging.hpp"

namespace plumo::bench {

void setup_logging_or_exit() {
    if (std::error_code ec = logging::setup_logging()) {
        std::fprintf(stderr, "cannot open %s: %s\n", logging::LOG_FILE, ec.message().c_str());
        std::exit(1);
    }
}

std::shared_ptr<pkg::amqp::AMQP> open_publisher_or_exit(uint16_t broker_port) {
    options::ExporterOptions broker;
    broker.amqp_user = "bench";
    broker.amqp_passwd = "bench";
    broker.amqp_host = "127.0.0.1";
    broker.amqp_port = broker_port;
    broker.amqp_vhost = "plumo";
    auto opened = pkg::amqp::AMQP::open(options::gen_amqp_endpoint(broker));
    if (opened) return *opened;
    errors::report(opened.error());
    std::fprintf(stderr, "cannot connect to the broker (see the log)\n");
    std::exit(1);
}

collector::libvirt::PassSettings pass_settings(const std::string& helper, uint16_t ssh_port) {
    collector::libvirt::PassSettings settings{.helper = pkg::helper::HostHelper(helper)};
    settings.routers.ssh.port = ssh_port;
    return settings;
}

uint64_t rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            uint64_t kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

uint64_t heap_in_use_kib() {
    struct mallinfo2 info = ::mallinfo2();
    return (info.uordblks + info.hblkhd) / 1024;
}

namespace {

double seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double total(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

Cpu cpu_now() {
    return {total(RUSAGE_SELF), total(RUSAGE_CHILDREN)};
}

}  // namespace plumo::bench
