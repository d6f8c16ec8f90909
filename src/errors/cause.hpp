#pragma once

#include <string>

namespace plumo::errors {

// The libvirt error record, read with virGetLastError right after the failing call.
struct LibvirtCause {
    int code = 0;
    int domain = 0;
    std::string message;
    int level = 0;

    std::string render() const;  // one line naming code, domain, message and level
};

// Any error that has a diagnostic text: an operating-system error, an SSH library error,
// a text-decoding error, or a plain message (which renders quoted and escaped).
struct GeneralCause {
    enum class Source { plain, os, decode, library };
    Source source = Source::plain;
    std::string text;

    static GeneralCause plain(std::string message);
    static GeneralCause os(int error_number);  // "Connection refused (os error 111)"
    static GeneralCause decode(std::string diagnostic);
    static GeneralCause library(std::string diagnostic);

    std::string render() const;
};

// An error of a library (metrics encoder, JSON serializer, AMQP client), rendered with the
// library's own diagnostic text.
struct LibraryCause {
    std::string text;

    std::string render() const { return text; }
};

}  // namespace plumo::errors
