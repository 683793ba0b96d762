// Byte strings (module "str").
#include "base/core/str.h"

#include <cstring>
#include <vector>

#include "base/core/assert.h"
#include "base/platform/platform.h"

struct qap_String {
    std::string owned;  // the bytes when the string owns them
    bool is_owner = false;
    std::optional<qap::Secret> secret;  // the bytes when they are a secret
    const char* value = nullptr;        // owned.data(), secret->c_str(), borrowed text, or absent
    std::uint32_t len = 0;
    std::int32_t format = 0;
    bool iscstr = false;
    std::optional<std::vector<std::string_view>> pieces;
    std::int32_t pieces_len = 0;
};

namespace {

void release_contents(qap_String* s) {
    if (s->is_owner) {
        // The spare capacity may still hold bytes of a longer value held before.
        s->owned.resize(s->owned.capacity());
        qap::platform::wipe(s->owned.data(), s->owned.size());
        std::string().swap(s->owned);
    }
    s->secret.reset();
    s->is_owner = false;
    s->value = nullptr;
    s->len = 0;
    s->iscstr = false;
}

}  // namespace

qap_String* qap_str_create(qap_String** obj, std::string buffer, int iscstr) {
    QAP_ASSERT_EMPTY_OUT(obj);
    auto s = std::make_unique<qap_String>();
    qap_str_set(s.get(), std::move(buffer), iscstr);
    *obj = s.release();
    return *obj;
}

qap_String* qap_str_create(qap_String** obj) {
    QAP_ASSERT_EMPTY_OUT(obj);
    *obj = std::make_unique<qap_String>().release();
    return *obj;
}

qap_String* qap_str_createconst(qap_String** obj, const char* text, std::uint32_t len, int iscstr) {
    QAP_ASSERT_EMPTY_OUT(obj);
    auto s = std::make_unique<qap_String>();
    qap_str_setconst(s.get(), text, len, iscstr);
    *obj = s.release();
    return *obj;
}

qap_String* qap_str_createsecret(qap_String** obj, qap::Secret bytes, int iscstr) {
    QAP_ASSERT_EMPTY_OUT(obj);
    auto s = std::make_unique<qap_String>();
    s->len = static_cast<std::uint32_t>(bytes.size());
    s->secret = std::move(bytes);
    s->value = s->secret->c_str();
    // qap::Secret keeps a zero byte after its last byte, so the flag always holds.
    s->iscstr = iscstr != 0;
    *obj = s.release();
    return *obj;
}

void qap_str_set(qap_String* str, std::string buffer, int iscstr) {
    QAP_ASSERT(str != nullptr);
    release_contents(str);
    str->len = static_cast<std::uint32_t>(buffer.size());
    str->owned = std::move(buffer);
    str->is_owner = true;
    str->value = str->owned.data();
    // std::string keeps a zero byte after its last byte, so the flag always holds.
    str->iscstr = iscstr != 0;
}

void qap_str_setconst(qap_String* str, const char* text, std::uint32_t len, int iscstr) {
    QAP_ASSERT(str != nullptr);
    release_contents(str);
    str->value = text;
    str->len = len;
    str->iscstr = iscstr != 0 && text != nullptr;
    if (str->iscstr) {
        const char* valueconst = text;
        QAP_ASSERT(valueconst[len] == '\0');
    }
}

qap_String* qap_str_free(qap_String* str) {
    if (str != nullptr) {
        release_contents(str);
        delete str;
    }
    return nullptr;
}

void qap_str_init(qap_String* str, unsigned char fill) {
    if (str == nullptr) return;
    if (str->secret) qap::platform::wipe(str->secret->data(), str->len, fill);
    if (str->is_owner) qap::platform::wipe(str->owned.data(), str->len, fill);
}

qap_String* qap_str_dup(qap_String** out, const qap_String* src) {
    return qap_str_dup2(out, src, 0);
}

qap_String* qap_str_dup2(qap_String** str, const qap_String* src, int forcecstr) {
    QAP_ASSERT_EMPTY_OUT(str);
    if (src == nullptr) return nullptr;
    const bool iscstr = forcecstr != 0 || src->iscstr;
    if (src->secret) return qap_str_createsecret(str, qap::Secret(qap::view(src)), iscstr);
    std::string copy;
    if (src->value != nullptr) copy.assign(src->value, src->len);
    return qap_str_create(str, std::move(copy), iscstr);
}

const char* qap_str_value(const qap_String* str) {
    return str ? str->value : nullptr;
}

std::uint32_t qap_str_len(const qap_String* str) {
    return str ? str->len : 0;
}

int qap_str_isnullorempty(const qap_String* str) {
    return str == nullptr || str->len == 0 || str->value == nullptr || str->value[0] == '\0';
}

int qap_str_iscstr(const qap_String* str) {
    return str != nullptr && str->len != 0 && str->iscstr;
}

void qap_str_setformat(qap_String* str, std::int32_t format) {
    QAP_ASSERT(str != nullptr);
    str->format = format;
}

std::int32_t qap_str_type(const qap_String* str) {
    return str ? str->format : 0;
}

std::optional<std::string> qap_str_valueasowner(qap_String* str) {
    if (str == nullptr || !str->is_owner) return std::nullopt;
    std::string bytes = std::move(str->owned);
    str->owned.clear();
    str->is_owner = false;
    str->value = nullptr;
    str->len = 0;
    str->iscstr = false;
    return bytes;
}

int qap_str_eq(const qap_String* a, const qap_String* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->value == b->value) return 1;
    return qap::view(a) == qap::view(b);
}

int qap_str_eqv(const qap_String* str, const char* text) {
    if (str == nullptr || text == nullptr) return str == nullptr && text == nullptr;
    if (str->value == text) return 1;
    return qap::view(str) == std::string_view(text);
}

std::optional<std::string> qap_str_cstr(const qap_String* str) {
    if (str == nullptr) return std::nullopt;
    return std::string(qap::view(str));
}

void qap_str_add(qap_String* str, const char* text) {
    QAP_ASSERT(str != nullptr);
    // Joining the pieces would copy the secret into an ordinary buffer.
    QAP_ASSERT(!str->secret);
    if (text == nullptr || *text == '\0') return;
    if (!str->pieces) {
        str->pieces.emplace();
        str->pieces->push_back(qap::view(str));
        str->pieces_len = static_cast<std::int32_t>(str->len);
    }
    std::string_view piece(text);
    str->pieces->push_back(piece);
    str->pieces_len += static_cast<std::int32_t>(piece.size());
}

void qap_str_add_complete(qap_String* str) {
    if (str == nullptr) return;
    if (str->pieces && str->pieces_len > 0) {
        std::string joined;
        joined.reserve(static_cast<std::size_t>(str->pieces_len));
        for (std::string_view piece : *str->pieces) joined.append(piece);
        qap_str_set(str, std::move(joined), 1);
    }
    str->pieces.reset();
    str->pieces_len = 0;
}

namespace qap {

std::string_view view(const qap_String* str) noexcept {
    if (str == nullptr || str->value == nullptr) return {};
    return {str->value, str->len};
}

StringPtr make_string(std::string_view bytes) {
    StringPtr s;
    qap_str_create(out(s), std::string(bytes), 1);
    return s;
}

}  // namespace qap
