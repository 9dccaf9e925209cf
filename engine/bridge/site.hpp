// A website's site: what the bridge counts a website by, so that the origins a page can make up
// without end (subdomains of its own name) are one site, and every site it has not met is another.
#pragma once

#include <string>
#include <string_view>

namespace orv::engine {

// The site of a web origin (`is_web_origin`): its scheme and "://", then its host lower-cased,
// the port left out, where the host is
// - an address literal (IPv6 in brackets, or a name whose last label is a number, as URL parsers
//   read an IPv4 address) as it stands;
// - "localhost" for localhost and every name under it;
// - a public suffix itself (co.uk, github.io) as it stands;
// - else its registrable domain by the Public Suffix List (the one built into libpsl): the public
//   suffix and the one label before it.
// A trailing dot is left out. Anything that is not a web origin is its own site.
std::string site_of(std::string_view origin);

}  // namespace orv::engine
