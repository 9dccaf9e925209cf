// The page inside the host's web view asks for user verification and sealing by posting one small
// JSON text; each message runs on a worker of its own, is reported to the engine, and is answered
// with one JSON reply carrying the page's id.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orv::host {

class HostCore;

struct PageMessage {
    std::string id;
    std::string op;
    std::string nonce;
    std::string token;
    std::string name;     // "save": the file name offered
    std::string content;  // "save": what the file holds
};

using PageReply = std::function<void(std::string)>;

// {"ok":..,"code":"..","message":".."} with no white space.
std::string op_result_json(bool ok, std::string_view code, std::string_view message);

// Reads the four fields; an id that is not an optional "-" and at most 18 digits becomes empty.
PageMessage read_page_message(std::string_view text);

// Starts a worker that runs the message and hands the reply to `reply`; returns at once.
void dispatch_page_message(HostCore& host, std::string_view message, PageReply reply);
// The worker's body: the operation, the report to the engine (all but "status"), the reply.
void run_page_op(HostCore& host, PageMessage message, const PageReply& reply);

}  // namespace orv::host
