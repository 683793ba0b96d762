// The error reply that stands in for a reply too large for the browsers.
#include "reply_limit.h"

#include <jansson.h>

#include "host/errors.h"
#include "host/json.h"
#include "operation_table.h"
#include "replies.h"
#include "sformat.h"

namespace qap::host {

namespace {

// What the extension can do about it, by operation.
const char* remedy(int op) {
    switch (op) {
        case get_credentials_op:
            return "The listing is too long for one reply. List the credentials in pages with the "
                   "parameters \"offset\" (a JSON integer, 0 for the first page) and \"limit\" (a "
                   "JSON integer of 1 or more, for example 1000); each page's \"total\" gives the "
                   "number of matching credentials. A narrower filter also makes the reply "
                   "smaller.";
        case init_op:
        case load_op:
            return "The settings file config.json is too large to be returned in \"config\". Make "
                   "it smaller.";
        default:
            return "The reply is larger than the browsers accept. Ask for less in one request.";
    }
}

}  // namespace

std::string oversize_reply(std::size_t size, int op) {
    const JsonPtr reply(json_object());
    json_object_set_new(reply.get(), "errorCode", json_integer(QAP_EXT_ERR_REPLY_TOO_LARGE));
    add_text(reply.get(), "errorMessage",
             sformat("Reply of %zu bytes exceeds the limit of %zu bytes", size, max_reply_size));
    add_text(reply.get(), "errorDetail", remedy(op));
    const JsonTextPtr text(json_dumps(reply.get(), JSON_COMPACT | JSON_PRESERVE_ORDER));
    if (!text) {
        return sformat(
            R"({"errorCode":%d,"errorMessage":"Reply of %zu bytes exceeds the limit of %zu bytes"})",
            QAP_EXT_ERR_REPLY_TOO_LARGE, size, max_reply_size);
    }
    return text.get();
}

}  // namespace qap::host
