// Session folders, request texts and enrolment through the real host.
#include "tests/host/host_session.h"

#include <regex>
#include <stdexcept>

#include "host/json.h"

namespace qap::test {

namespace {

using Json = JsonPtr;

}  // namespace

std::string op_request(const std::string& name, const std::string& id, const std::string& params) {
    return R"({"operation":{"name":")" + name + R"(","id":")" + id + R"("},"params":)" + params +
           "}";
}

std::string reply_field(const std::string& reply, const char* key) {
    json_error_t error;
    Json value(json_loads(reply.c_str(), 0, &error));
    const char* text = value ? json_string_value(json_object_get(value.get(), key)) : nullptr;
    if (text == nullptr) throw std::runtime_error(std::string("no \"") + key + "\" in " + reply);
    return text;
}

std::string without_detail(const std::string& reply) {
    static const std::regex detail(R"re(,"errorDetail":"(?:[^"\\]|\\.)*")re");
    return std::regex_replace(reply, detail, "");
}

std::string json_quoted(const std::string& text) {
    const Json value(json_string(text.c_str()));
    const JsonTextPtr dumped(json_dumps(value.get(), JSON_ENCODE_ANY | JSON_ENSURE_ASCII));
    return dumped.get();
}

HostSession::HostSession() : appdata_(dir_.path() / "appdata"), workdir_(dir_.path() / "work") {
    std::filesystem::create_directories(appdata_);
    std::filesystem::create_directories(workdir_);
    std::filesystem::create_directories(dir_.path() / "home");
}

HostProcess& HostSession::start(const std::vector<std::string>& args,
                                const std::map<std::string, std::optional<std::string>>& env) {
    host_.reset();
    host_ = spawn(args, env);
    return *host_;
}

std::unique_ptr<HostProcess> HostSession::spawn(
    const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& env) const {
    HostOptions options;
    options.args = args;
    options.cwd = workdir_;
    options.env = {{"APPDATA", path_text(appdata_)}, {"HOME", path_text(dir_.path() / "home")}};
    for (const auto& [name, value] : env) options.env[name] = value;
    return std::make_unique<HostProcess>(QAP_HOST_BINARY, options);
}

std::string HostSession::call(const std::string& name, const std::string& id,
                              const std::string& params) {
    return host_->request(op_request(name, id, params));
}

void HostSession::expect_clean_exit() {
    const HostProcess::End end = host_->finish();
    EXPECT_EQ(end.exit_status, 0) << host_->error_text();
    EXPECT_EQ(end.trailing, "") << "bytes outside reply frames";
}

Enrolment enrol(HostSession& session, const EnrolOptions& o) {
    Enrolment e;
    const std::string ks =
        o.keystore ? R"("keystoreFilePath":)" + json_quoted(*o.keystore) + "," : "";
    e.create_reply =
        session.call("createRequest", "7",
                     "{" + ks + R"("name1":)" + json_quoted(o.name1) + R"(,"cuv":)" +
                         json_quoted(o.cuv) + R"(,"password":)" + json_quoted(o.password) + "}");
    try {
        e.request_id = reply_field(e.create_reply, "requestId");
        const Issued issued = issue_for(reply_field(e.create_reply, "p10base64"));
        e.fingerprint_hex = issued.fingerprint_hex;
        const std::string password =
            o.export_files ? R"(,"password":)" + json_quoted(o.password) : std::string();
        e.insert_reply = session.call(
            "insertCredential", "8",
            "{" + ks + R"("requestId":)" + json_quoted(e.request_id) + R"(,"p7cbase64":)" +
                json_quoted(issued.p7_b64) + R"(,"legalName":)" + json_quoted(o.legal_name) +
                R"(,"sha1FingerPrint":)" + json_quoted(e.fingerprint_hex) + password + "}");
        e.alias = reply_field(e.insert_reply, "Crypto_Alias");
    } catch (const std::exception& ex) {
        ADD_FAILURE() << "enrolment failed: " << ex.what() << "\ncreate: " << e.create_reply
                      << "\ninsert: " << e.insert_reply;
    }
    return e;
}

std::set<std::string> listed_aliases(HostProcess& host) {
    const std::string listing = host.request(op_request("getCredentials", "9"));
    EXPECT_EQ(listing.rfind(R"({"credentials":[)", 0), 0u) << listing;
    std::set<std::string> aliases;
    const std::regex alias(R"re("alias":"([^"]*)")re");
    for (std::sregex_iterator it(listing.begin(), listing.end(), alias), end; it != end; ++it) {
        aliases.insert((*it)[1]);
    }
    return aliases;
}

std::vector<std::string> files_containing(const std::filesystem::path& dir,
                                          const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        if (read_file(path_text(entry.path())).find(text) != std::string::npos) {
            found.push_back(path_text(entry.path()));
        }
    }
    return found;
}

}  // namespace qap::test
