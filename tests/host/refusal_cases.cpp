// Each documented refusal brought about against the real host, from a fresh session folder.
#include "tests/host/refusal_cases.h"

#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/crypto/ossl.h"
#include "base/platform/platform.h"
#include "tests/support/platform_faults.h"
#include "tests/support/test_pki.h"

namespace qap::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The password create_members() sends by default. request() sends it to a keystore that enrol()
// has already filled, so it has to stay the password enrol() uses. It must also differ from
// Wrong-Horse-7, which the wrong-password rows send.
constexpr const char* password = "Correct-Horse-7";

// Each member starts with a comma so that members can be joined with plain +, and object() removes
// the first comma. Only the value is quoted and escaped, so the key must be a plain JSON name. The
// value always becomes a JSON string; rows that need a number write their JSON by hand.
std::string param(const char* key, const std::string& value) {
    return std::string(",\"") + key + "\":" + json_quoted(value);
}

// {<members>} from members written as ,"key":value each.
std::string object(const std::string& members) {
    // For example, ,"data":"d","alias":"a" becomes {"data":"d","alias":"a"}. The empty case is
    // handled apart because substr(1) on an empty string throws.
    return "{" + (members.empty() ? std::string() : members.substr(1)) + "}";
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// For rows whose refused request is the first one the host sees. Whatever a row prepares on disk
// is in place before start() runs. Rows that need an earlier request in the same session call
// start() and s.call() themselves.
std::string ask(HostSession& s, const std::string& name, const std::string& id,
                const std::string& params) {
    s.start();
    return s.call(name, id, params);
}

std::string count_in(HostSession& s, const std::string& path) {
    return ask(s, "getCredentialCount", "5", object(param("keystoreFilePath", path)));
}

std::string create(HostSession& s, const std::string& members) {
    return ask(s, "createRequest", "7", object(members));
}

// The defaults make a request the host accepts, so a row overrides just the value it is about.
// Arguments are positional: a row that changes the password must also give name1 and cuv.
std::string create_members(const std::string& name1 = "till-02", const std::string& cuv = "42",
                           const std::string& pwd = password) {
    return param("name1", name1) + param("cuv", cuv) + param("password", pwd);
}

// A request made for the default keystore of a session that already holds a credential, unless
// `fresh`.
struct Pending {
    std::string request_id;
    // The PKCS#10 request in base64, exactly as the reply carried it.
    std::string p10;
};

Pending request(HostSession& s, bool fresh = false) {
    s.start();
    // Enrolling comes before createRequest because insertCredential is refused unless it follows a
    // createRequest in the same host. Nothing else may be sent to this host between this function
    // and the insert.
    if (!fresh) enrol(s);
    const std::string reply = s.call("createRequest", "7", object(create_members()));
    return {reply_field(reply, "requestId"), reply_field(reply, "p10base64")};
}

// The parameters of one insertCredential. issued_insert() fills in a set that matches the pending
// request, a row then spoils one part, and members() writes out the result.
struct Insert {
    std::string request_id;
    std::string p7;
    std::string legal_name = "Fennwick Trading Pty Ltd";
    std::string fingerprint;
    // Further members, already in the form param() gives, appended unchanged after the four
    // standard ones.
    std::string extra;
    std::string left_out;  // a parameter not sent

    std::string members() const {
        std::string out;
        // The pairs hold references, so the values are read from this object as it stands now,
        // with every change a row has made.
        for (const auto& [key, value] :
             {std::pair<const char*, const std::string&>{"requestId", request_id},
              {"p7cbase64", p7},
              {"legalName", legal_name},
              {"sha1FingerPrint", fingerprint}}) {
            // The comparison is by content, as left_out is a std::string. While left_out is empty
            // it matches no key and all four are sent. A cleared value is still sent as "", which
            // is what separates the empty-… rows from the no-… rows.
            if (key != left_out) out += param(key, value);
        }
        return out + extra;
    }
};

Insert issued_insert(const Pending& p) {
    // The chain and the fingerprint come from the same issue. A row that replaces p7 alone
    // therefore still sends the fingerprint of the certificate issued here.
    const Issued issued = issue_for(p.p10);
    Insert i;
    i.request_id = p.request_id;
    i.p7 = issued.p7_b64;
    i.fingerprint = issued.fingerprint_hex;
    return i;
}

// Another host process enrols a credential into the default keystore with `pwd`.
void enrol_elsewhere(const HostSession& s, const std::string& pwd) {
    // A second process, so the session's own host keeps running with its pending request
    // untouched. Both requests below go to this one process, because an insert needs a
    // createRequest before it in the same host.
    const std::unique_ptr<HostProcess> other = s.spawn();
    const std::string reply = other->request(
        op_request("createRequest", "7", object(create_members("till-09", "42", pwd))));
    Insert i = issued_insert({reply_field(reply, "requestId"), reply_field(reply, "p10base64")});
    const std::string inserted =
        other->request(op_request("insertCredential", "8", object(i.members())));
    // rfind with position 0 tests for a prefix. A mismatch marks the test as failed and shows the
    // reply, but the row still runs on.
    EXPECT_EQ(inserted.rfind(R"({"Crypto_Alias":)", 0), 0u) << inserted;
}

// Uses s.call() and not ask(), since the insert must reach the already started host that answered
// the createRequest.
std::string insert(HostSession& s, const Insert& i) {
    return s.call("insertCredential", "8", object(i.members()));
}

// The insert for a fresh request, changed by `change` before it is sent.
RefusalCase insert_case(std::function<void(Insert&, const Pending&)> change, bool fresh = false) {
    // `change` is moved into the lambda because the case is stored in the map and run long after
    // insert_case() has returned.
    return {[change = std::move(change), fresh](HostSession& s) {
        const Pending p = request(s, fresh);
        Insert i = issued_insert(p);
        // Runs last, on an insert that is complete and matches the request, so what the row alters
        // is the only thing out of place. `p` is passed for rows that build another chain for the
        // same key.
        change(i, p);
        return insert(s, i);
    }};
}

X509Ptr decoded_request_cert(const Pending& p) {
    return TestPki::get().issue_cert(p.p10);
}

// A certificate for the key of `p` whose subject holds only a commonName, signed by a key of the
// test's own: the host takes the chain as the service sends it.
std::string chain_without_organization(const Pending& p) {
    const std::string der = unb64(p.p10);
    // d2i_X509_REQ moves the pointer it is given past the parsed bytes, so it gets this separate
    // pointer and not the start of `der` itself.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    const X509ReqPtr req(d2i_X509_REQ(nullptr, &bytes, static_cast<long>(der.size())));
    X509Ptr cert(X509_new());
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 77);
    // This name belongs to the certificate: adding to it edits the subject in place, and it must
    // not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The first -1 lets OpenSSL take the length from the terminating null, the second appends the
    // entry, and 0 starts a new name component.
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("till-02"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(TestPki::get().intermediate()));
    // Offsets are seconds from now: valid since an hour ago and for one more day.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    // Takes the key from the pending request, so the missing organization is what the row tests
    // and not a foreign key, which insertCredential.other-key covers.
    X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(req.get()));
    // Signing has to come last, because the signature covers all the fields set above.
    X509_sign(cert.get(), cached_key(2), EVP_sha256());
    // The leaf goes first, since any other order is a refusal of its own,
    // insertCredential.leaf-not-first.
    return b64(pkcs7_der({cert.get(), TestPki::get().intermediate(), TestPki::get().root()}));
}

// Five wrong passwords through `wrong`, then the verdict the row is about.
std::string after_five_wrong(const std::function<std::string()>& wrong) {
    // The first five replies are dropped and the sixth is returned, so `wrong` is called six times
    // in all. It must use one running session with a credential already enrolled.
    for (int i = 0; i < 5; ++i) wrong();
    return wrong();
}

std::string sign_params(const std::string& alias, const std::string& pwd) {
    return object(param("data", "d") + param("alias", alias) + param("password", pwd));
}

// Holds the change lock of the default keystore from this process while `body` runs.
std::string while_locked(HostSession& s, const std::function<std::string()>& body) {
    qap::platform::FileLock lock;
    // The lock sits beside the file that would really be written, so the name is built from
    // write_target() and not from the keystore path as given. The folder must already exist.
    const std::string lock_file =
        qap::platform::write_target(s.default_keystore().c_str()) + ".lock";
    if (qap::platform::lock_file(lock_file.c_str(), 0ms, lock) != qap::platform::LockResult::ok) {
        // Records the failure and carries on, so `body` still runs and the caller still gets a
        // reply to compare.
        ADD_FAILURE() << "cannot take " << lock_file;
    }
    return body();
}

void make_link(const std::string& link, const std::string& target) {
    std::error_code ec;
    // The target comes first and need not exist, which the dangling-link row relies on. With the
    // error code form a failure is reported below and does not throw.
    fs::create_symlink(fs_path(target), fs_path(link), ec);
    if (ec) ADD_FAILURE() << "cannot make the link " << link << ": " << ec.message();
}

std::map<std::string, RefusalCase> requests() {
    // Sends the text to the host just as it is, so a row can send text that is not a valid request
    // at all.
    auto raw = [](std::string text) {
        return RefusalCase{[text = std::move(text)](HostSession& s) {
            s.start();
            return s.host().request(text);
        }};
    };
    // The NUL row gives its length, as a string built from "\0" alone would stop at the NUL and be
    // empty. The mismatched-name row pairs init with 5, the id the other rows use for
    // getCredentialCount.
    return {
        {"request.invalid-characters", raw(op_request("init", "0", "{\t}"))},
        {"request.too-long", raw(std::string(20000, ' '))},
        {"request.empty", raw(std::string("\0", 1))},
        {"request.not-json", raw("{")},
        {"request.operation-not-object", raw(R"({"operation":"init","params":{}})")},
        {"request.no-name", raw(R"({"operation":{"id":"0"},"params":{}})")},
        {"request.id-not-string", raw(R"({"operation":{"name":"init","id":0},"params":{}})")},
        {"request.no-params", raw(R"({"operation":{"name":"init","id":"0"}})")},
        {"request.invalid-op-id", raw(op_request("nope", "99"))},
        {"request.unsupported-op-id", raw(op_request("nope", "3"))},
        {"request.mismatched-name", raw(op_request("init", "5"))},
        {"request.after-destroy", {[](HostSession& s) {
             // All three steps use one session, because the refusal depends on the destroy that
             // came before. The reply returned is the one to init.
             s.start();
             s.call("destroy", "1");
             return s.call("init", "0");
         }}},
    };
}

std::map<std::string, RefusalCase> keystore_files() {
    auto file = [](std::string name, std::string content) {
        return RefusalCase{[name = std::move(name), content = std::move(content)](HostSession& s) {
            // The file is written before count_in() starts the host.
            write_file(folder_of(s) + "/" + name, content);
            return count_in(s, folder_of(s) + "/" + name);
        }};
    };
    // In the too-deep row 256 nested <a> elements inside credentialStore make 257 levels. The text
    // is well formed, so depth is its only fault.
    return {
        {"keystore.double-slash",
         {[](HostSession& s) { return count_in(s, folder_of(s) + "//shop.xml"); }}},
        {"keystore.backslash",
         {[](HostSession& s) { return count_in(s, "C:\\stores\\shop.xml"); }}},
        {"keystore.folder", {[](HostSession& s) {
             // A folder with an .xml name, so that the name itself gives no reason to refuse.
             fs::create_directories(fs_path(folder_of(s) + "/shop.xml"));
             return count_in(s, folder_of(s) + "/shop.xml");
         }}},
        {"keystore.fifo",
         {[](HostSession& s) {
              make_fifo(folder_of(s) + "/pipe.xml");
              return count_in(s, folder_of(s) + "/pipe.xml");
          },
          "a FIFO"}},
        {"keystore.not-xml", file("shop.xml", "<credentialStore>\n  <salt>x</salt>\n  <oops\n")},
        {"keystore.not-a-keystore", file("shop.xml", "<hello/>")},
        {"keystore.entities",
         file("shop.xml", "<!DOCTYPE credentialStore [<!ENTITY e \"e\">]><credentialStore/>")},
        {"keystore.too-deep", file("shop.xml", "<credentialStore>" + repeated("<a>", 256) +
                                                   repeated("</a>", 256) + "</credentialStore>")},
        {"keystore.too-large", {[](HostSession& s) {
             const std::string file = folder_of(s) + "/shop.xml";
             // resize_file needs an existing file, so a small one is written first. It is then
             // grown to 268435457 bytes, one more than 256 MiB.
             write_file(file, "<credentialStore/>");
             // Sparse where the file system allows: the host refuses it by its size, unread.
             fs::resize_file(fs_path(file), std::uintmax_t{256} * 1024 * 1024 + 1);
             return count_in(s, file);
         }}},
    };
}

// The settings file padded so that the "init" reply is one byte longer than a browser takes.
std::string init_one_byte_too_large(HostSession& s) {
    const std::string config = s.default_dir() + "/config.json";
    fs::create_directories(fs_path(s.default_dir()));
    write_file(config, R"({"pad":""})");
    // Measures the reply with an empty pad, using a separate process so that the session itself
    // starts only once the padded file is in place.
    const std::size_t unpadded = s.spawn()->request(op_request("init", "0")).size();
    const std::size_t limit = 1048576;
    // Every p adds one byte to the reply and needs no escaping. If the unpadded reply were 300
    // bytes, the pad would be 1048576 - 300 + 1 = 1048277 characters and the reply 1048577 bytes.
    // The unpadded reply must be below the limit, or the unsigned subtraction would wrap.
    write_file(config, R"({"pad":")" + std::string(limit - unpadded + 1, 'p') + "\"}");
    return ask(s, "init", "0", "{}");
}

std::map<std::string, RefusalCase> listings() {
    // Takes finished JSON and not param() members, because these rows need numbers, while param()
    // can write only strings.
    auto listing = [](std::string params) {
        return RefusalCase{[params = std::move(params)](HostSession& s) {
            return ask(s, "getCredentials", "9", params);
        }};
    };
    return {
        {"init.config-too-large", {init_one_byte_too_large}},
        {"getCredentials.offset-not-integer", listing(R"({"offset":"0"})")},
        {"getCredentials.offset-negative", listing(R"({"offset":-1})")},
        {"getCredentials.limit-zero", listing(R"({"limit":0})")},
        {"getCredentials.limit-fraction", listing(R"({"limit":1.5})")},
    };
}

std::map<std::string, RefusalCase> queries() {
    // Nothing is enrolled for these rows, so the refusal has to come from the parameters
    // themselves.
    auto signing = [](std::string params) {
        return RefusalCase{[params = std::move(params)](HostSession& s) {
            return ask(s, "signData", "10", params);
        }};
    };
    return {
        {"checkPassword.no-password",
         {[](HostSession& s) { return ask(s, "checkPassword", "6", "{}"); }}},
        {"checkPassword.empty-password",
         {[](HostSession& s) { return ask(s, "checkPassword", "6", R"({"password":""})"); }}},
        {"checkPassword.wrong-password", {[](HostSession& s) {
             s.start();
             // Enrols first, so that there is a keystore password for this one to be wrong
             // against.
             enrol(s);
             return s.call("checkPassword", "6", R"({"password":"Wrong-Horse-7"})");
         }}},
        {"checkPassword.wrong-password-waited", {[](HostSession& s) {
             s.start();
             enrol(s);
             return after_five_wrong(
                 [&] { return s.call("checkPassword", "6", R"({"password":"Wrong-Horse-7"})"); });
         }}},
        {"checkPassword.weak-password", {[](HostSession& s) {
             // No credential is enrolled, so the password is judged by its strength and not
             // against an existing keystore.
             return ask(s, "checkPassword", "6", R"({"password":"tooweak"})");
         }}},
        {"signData.no-data", signing(R"({"alias":"a","password":"p"})")},
        {"signData.no-alias", signing(R"({"data":"d","password":"p"})")},
        {"signData.no-password", signing(R"({"data":"d","alias":"a"})")},
        {"signData.empty-data", signing(R"({"data":"","alias":"a","password":"p"})")},
        {"signData.empty-alias", signing(R"({"data":"d","alias":"","password":"p"})")},
        {"signData.empty-password", signing(R"({"data":"d","alias":"a","password":""})")},
        {"signData.unknown-alias", {[](HostSession& s) {
             s.start();
             enrol(s);
             // The password is the right one, which leaves the alias as the only reason to refuse.
             return s.call("signData", "10", sign_params("KRND:51824753556_TILL-01", password));
         }}},
        {"signData.wrong-password", {[](HostSession& s) {
             s.start();
             // Signs with the alias this enrolment returned, so only the password is wrong.
             const Enrolment e = enrol(s);
             return s.call("signData", "10", sign_params(e.alias, "Wrong-Horse-7"));
         }}},
        {"signData.wrong-password-waited", {[](HostSession& s) {
             s.start();
             const Enrolment e = enrol(s);
             return after_five_wrong(
                 [&] { return s.call("signData", "10", sign_params(e.alias, "Wrong-Horse-7")); });
         }}},
    };
}

std::map<std::string, RefusalCase> creating() {
    // Runs against the default keystore with nothing enrolled, so `members` alone decides the
    // outcome.
    auto with = [](std::string members) {
        return RefusalCase{
            [members = std::move(members)](HostSession& s) { return create(s, members); }};
    };
    // Adds the valid default members, so only the file name can be refused.
    auto at = [](std::string name) {
        return RefusalCase{[name = std::move(name)](HostSession& s) {
            return create(s,
                          param("keystoreFilePath", folder_of(s) + "/" + name) + create_members());
        }};
    };
    // The empty-password row leaves all three values empty, empty-name1 leaves name1 and cuv
    // empty, and empty-cuv just the cuv. These rows hold only while the host judges the password
    // first, then name1, then cuv. The length rows send 21 and 61 characters.
    return {
        {"createRequest.not-xml", at("evil.bat")},
        {"createRequest.stream-name", at("evil.bat:shop.xml")},
        {"createRequest.dangling-link",
         {[](HostSession& s) {
              // authorized_keys is never created, so the link points at nothing.
              make_link(folder_of(s) + "/shop.xml", folder_of(s) + "/authorized_keys");
              return create(
                  s, param("keystoreFilePath", folder_of(s) + "/shop.xml") + create_members());
          },
          "a symbolic link"}},
        {"createRequest.link-to-other-name",
         {[](HostSession& s) {
              // Here the target exists, and what differs is its name, which does not end in .xml.
              write_file(folder_of(s) + "/notes.txt", "");
              make_link(folder_of(s) + "/shop.xml", folder_of(s) + "/notes.txt");
              return create(
                  s, param("keystoreFilePath", folder_of(s) + "/shop.xml") + create_members());
          },
          "a symbolic link"}},
        {"createRequest.no-name1", with(param("cuv", "1") + param("password", "p"))},
        {"createRequest.no-cuv", with(param("name1", "n") + param("password", "p"))},
        {"createRequest.no-password", with(param("name1", "n") + param("cuv", "1"))},
        {"createRequest.empty-password", with(create_members("", "", ""))},
        {"createRequest.empty-name1", with(create_members("", ""))},
        {"createRequest.empty-cuv", with(create_members("n", ""))},
        {"createRequest.long-cuv", with(create_members("n", std::string(21, '1')))},
        {"createRequest.long-name1", with(create_members(std::string(61, 'n'), "1"))},
        {"createRequest.unstorable", with(create_members("till\x01", "1"))},
        {"createRequest.name1-line-break", with(create_members("till-02\nssh-ed25519 AAAA", "1"))},
        {"createRequest.cuv-line-break", with(create_members("till-02", "1\r2"))},
        {"createRequest.name2-line-break", with(create_members() + param("name2", "a\nb"))},
        {"createRequest.wrong-password", {[](HostSession& s) {
             s.start();
             enrol(s);
             return s.call("createRequest", "7", object(create_members("n", "1", "Wrong-Horse-7")));
         }}},
        {"createRequest.weak-password", with(create_members("n", "1", "alllowercase1"))},
        {"createRequest.no-folder", {[](HostSession& s) {
             // folder_of() creates the stores folder but not `missing` below it.
             return create(s, param("keystoreFilePath", folder_of(s) + "/missing/shop.xml") +
                                  create_members());
         }}},
        {"createRequest.request-file-unwritable", {[](HostSession& s) {
             // A folder in the place of the request file makes it impossible to write that file.
             // create_directories also makes the default folder above it.
             fs::create_directories(fs_path(s.default_dir() + "/request.req"));
             return create(s, create_members());
         }}},
        {"createRequest.keystore-locked", {[](HostSession& s) {
             // No host has run yet, so the folder has to be made here or the lock file could not
             // be created in it.
             fs::create_directories(fs_path(s.default_dir()));
             return while_locked(s, [&] { return create(s, create_members()); });
         }}},
    };
}

std::map<std::string, RefusalCase> inserting() {
    auto without = [](std::string key) {
        // The key is left out when members() writes the parameters, and the other three stay
        // valid.
        return insert_case([key = std::move(key)](Insert& i, const Pending&) { i.left_out = key; });
    };
    return {
        {"insertCredential.not-after-createRequest", {[](HostSession& s) {
             s.start();
             // A harmless request, there so that the one before the insert is not a createRequest.
             s.call("getCredentialCount", "5");
             return s.call("insertCredential", "8", "{}");
         }}},
        {"insertCredential.first-request", {[](HostSession& s) {
             s.start();
             return s.call("insertCredential", "8", "{}");
         }}},
        {"insertCredential.no-request", {[](HostSession& s) {
             s.start();
             // The empty password gets this createRequest refused, so the insert does follow a
             // createRequest but no request is pending.
             s.call("createRequest", "7", object(create_members("n", "1", "")));
             return s.call("insertCredential", "8", "{}");
         }}},
        {"insertCredential.not-xml", insert_case([](Insert& i, const Pending&) {
             // The standard insert names no keystore, so this adds the parameter and replaces
             // nothing.
             i.extra = param("keystoreFilePath", "evil.bat");
         })},
        {"insertCredential.other-keystore", insert_case([](Insert& i, const Pending&) {
             i.extra = param("keystoreFilePath", "shop.xml");
         })},
        {"insertCredential.no-requestId", without("requestId")},
        {"insertCredential.no-p7cbase64", without("p7cbase64")},
        {"insertCredential.no-legalName", without("legalName")},
        {"insertCredential.no-sha1FingerPrint", without("sha1FingerPrint")},
        {"insertCredential.empty-requestId",
         insert_case([](Insert& i, const Pending&) { i.request_id.clear(); })},
        {"insertCredential.empty-p7cbase64",
         insert_case([](Insert& i, const Pending&) { i.p7.clear(); })},
        {"insertCredential.empty-legalName",
         insert_case([](Insert& i, const Pending&) { i.legal_name.clear(); })},
        {"insertCredential.empty-sha1FingerPrint",
         insert_case([](Insert& i, const Pending&) { i.fingerprint.clear(); })},
        {"insertCredential.fingerprint-length",
         insert_case([](Insert& i, const Pending&) { i.fingerprint.pop_back(); })},
        {"insertCredential.fingerprint-separators", insert_case([](Insert& i, const Pending&) {
             // Swaps the third character for a colon and keeps the length, so ABCDEF would become
             // AB:DEF. The length check is thus left to the row above.
             i.fingerprint = i.fingerprint.substr(0, 2) + ":" + i.fingerprint.substr(3);
         })},
        {"insertCredential.legalName-line-break", insert_case([](Insert& i, const Pending&) {
             i.legal_name = "Acme Pty Ltd\nssh-ed25519 AAAA";
         })},
        {"insertCredential.requestId-line-break",
         insert_case([](Insert& i, const Pending&) { i.request_id += "\n"; })},
        {"insertCredential.unstorable",
         insert_case([](Insert& i, const Pending&) { i.legal_name = "Acme\x01"; })},
        {"insertCredential.other-request-id",
         insert_case([](Insert& i, const Pending&) { i.request_id = "other-id"; })},
        {"insertCredential.chain-not-base64",
         insert_case([](Insert& i, const Pending&) { i.p7 = "!!!!"; })},
        {"insertCredential.chain-not-pkcs7",
         insert_case([](Insert& i, const Pending&) { i.p7 = b64("not a chain"); })},
        {"insertCredential.chain-empty",
         insert_case([](Insert& i, const Pending&) { i.p7 = b64(pkcs7_der({})); })},
        {"insertCredential.leaf-not-first", insert_case([](Insert& i, const Pending& p) {
             // `leaf` owns the certificate and pkcs7_der() gets a raw pointer, so it must stay in
             // scope until the chain is encoded.
             const X509Ptr leaf = decoded_request_cert(p);
             const TestPki& pki = TestPki::get();
             i.p7 = b64(pkcs7_der({pki.root(), pki.intermediate(), leaf.get()}));
         })},
        {"insertCredential.other-key", insert_case([](Insert& i, const Pending&) {
             // Issued for a different key but with the same name1 and cuv, so the subject details
             // give no reason to refuse.
             i.p7 = issue_for(b64(make_request(cached_key(1), "till-02", "42"))).p7_b64;
         })},
        {"insertCredential.no-organization",
         insert_case([](Insert& i, const Pending& p) { i.p7 = chain_without_organization(p); })},
        {"insertCredential.keystore-locked", {[](HostSession& s) {
             // The request is made before the lock is taken, because createRequest is itself
             // refused while the keystore is locked.
             const Pending p = request(s);
             return while_locked(s, [&] { return insert(s, issued_insert(p)); });
         }}},
        {"insertCredential.keystore-unwritable",
         {[](HostSession& s) {
              const Pending p = request(s);
              const Insert i = issued_insert(p);
              // Set only now, so that enrolling and createRequest could still write their files.
              // It applies to the host process, not to the test, and stops files growing past 1024
              // bytes.
              limit_file_size(s.host().pid(), 1024);
              return insert(s, i);
          },
          "a file size limit"}},
        {"insertCredential.changed-by-another-process", {[](HostSession& s) {
             // Fresh, so the default keystore holds no credential yet and the other process can
             // set its own password. In a keystore already enrolled, Other-Horse-8 would just be a
             // wrong password there.
             const Pending p = request(s, true);
             enrol_elsewhere(s, "Other-Horse-8");
             return insert(s, issued_insert(p));
         }}},
        {"insertCredential.export-wrong-password", insert_case([](Insert& i, const Pending&) {
             // The standard insert sends no password, so this is the only one in the request.
             i.extra = param("password", "Wrong-Horse-7");
         })},
    };
}

}  // namespace

std::string folder_of(const HostSession& session) {
    std::string folder = path_text(session.root()) + "/stores";
    // Does nothing when the folder is already there, so rows may call this repeatedly and before
    // the session starts.
    fs::create_directories(fs_path(folder));
    return folder;
}

const std::map<std::string, RefusalCase>& refusal_cases() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. Building only stores the functions: no host starts and no key or file is made
    // until a row is run.
    static const std::map<std::string, RefusalCase> all = [] {
        std::map<std::string, RefusalCase> cases;
        for (auto&& group :
             {requests(), keystore_files(), listings(), queries(), creating(), inserting()}) {
            // insert keeps the entry already present when a name repeats, so row names must be
            // unique across all groups or the later row would not run. The groups are const inside
            // the initializer list, so their entries are copied.
            cases.insert(group.begin(), group.end());
        }
        return cases;
    }();
    return all;
}

}  // namespace qap::test
