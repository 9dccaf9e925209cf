#include "engine/bridge/site.hpp"

#include <gtest/gtest.h>

namespace orv::engine {
namespace {

TEST(Site, OfAnOrigin) {
    struct Case {
        const char* origin;
        const char* site;
    };
    const Case cases[] = {
        // Made-up subdomains of one name are one site; the port and the scheme's port do not count.
        {"https://f0.evil.example", "https://evil.example"},
        {"https://f1.f2.evil.example:8443", "https://evil.example"},
        {"https://evil.example", "https://evil.example"},
        // The scheme does.
        {"http://f0.evil.example", "http://evil.example"},
        // Suffixes of more than one label, and wildcard and exception rules of the list.
        {"https://a.b.example.co.uk", "https://example.co.uk"},
        {"https://shop.example.com.au", "https://example.com.au"},
        {"https://a.b.c.kawasaki.jp", "https://b.c.kawasaki.jp"},
        {"https://www.city.kawasaki.jp", "https://city.kawasaki.jp"},
        // A public suffix of a hosting service: each name under it is a site of its own.
        {"https://alice.github.io", "https://alice.github.io"},
        {"https://x.alice.github.io", "https://alice.github.io"},
        // Suffixes the list gained after Debian 12's copy of it: a tunnel host and two more.
        {"https://a1.ngrok-free.app", "https://a1.ngrok-free.app"},
        {"https://x.mydapp.ngrok-free.app", "https://mydapp.ngrok-free.app"},
        {"https://x.bob.is-a.dev", "https://bob.is-a.dev"},
        {"https://x.carol.github.app", "https://carol.github.app"},
        // A public suffix itself is its own site.
        {"https://co.uk", "https://co.uk"},
        {"https://github.io", "https://github.io"},
        {"https://example", "https://example"},
        // Upper case and a trailing dot name the same host.
        {"https://WWW.Evil.EXAMPLE", "https://evil.example"},
        {"https://f0.evil.example.", "https://evil.example"},
        // International names, as origins carry them.
        {"https://a.xn--80ak6aa92e.com", "https://xn--80ak6aa92e.com"},
        // Address literals are themselves, without their port.
        {"http://127.0.0.1:8080", "http://127.0.0.1"},
        {"http://192.168.1.20", "http://192.168.1.20"},
        {"http://0x7f.1", "http://0x7f.1"},
        {"http://[::1]:3000", "http://[::1]"},
        {"http://[FE80::1]", "http://[fe80::1]"},
        // Localhost and every name under it are one site.
        {"http://localhost:5173", "http://localhost"},
        {"http://app.localhost:3000", "http://localhost"},
        {"http://LOCALHOST", "http://localhost"},
        // Not a web origin: its own. A name with an empty label: itself as written, without its port.
        {"null", "null"},
        {"http://12..", "http://12.."},
        {"https://A..evil.example:8443", "https://a..evil.example"},
    };
    for (const Case& c : cases) EXPECT_EQ(site_of(c.origin), c.site) << c.origin;
}

}  // namespace
}  // namespace orv::engine
