// Ownership of OpenSSL handles: one unique_ptr alias per handle type, so that every handle is owned
// from the statement that creates it and released on every path out of the code that made it.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/core/owned.h"

namespace qap::ossl {

// Free functions for the handles whose OpenSSL release is a macro or takes more than the handle.
inline void free_x509_stack(STACK_OF(X509) * sk) {
    sk_X509_pop_free(sk, X509_free);
}
inline void free_x509_stack_shallow(STACK_OF(X509) * sk) {
    sk_X509_free(sk);
}
inline void free_extension_stack(STACK_OF(X509_EXTENSION) * sk) {
    sk_X509_EXTENSION_pop_free(sk, X509_EXTENSION_free);
}
inline void free_safebag_stack(STACK_OF(PKCS12_SAFEBAG) * sk) {
    sk_PKCS12_SAFEBAG_pop_free(sk, PKCS12_SAFEBAG_free);
}
inline void free_pkcs7_stack(STACK_OF(PKCS7) * sk) {
    sk_PKCS7_pop_free(sk, PKCS7_free);
}
inline void free_openssl_text(char* p) {
    OPENSSL_free(p);
}
inline void unload_provider(OSSL_PROVIDER* p) {
    OSSL_PROVIDER_unload(p);
}

}  // namespace qap::ossl

namespace qap {

using BioPtr = Owned<BIO, BIO_free_all>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using Asn1OctetStringPtr = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1StringPtr = Owned<ASN1_STRING, ASN1_STRING_free>;
using CmsPtr = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using EvpMdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpPkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpPkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using OpenSslTextPtr = Owned<char, ossl::free_openssl_text>;
using Pbe2ParamPtr = Owned<PBE2PARAM, PBE2PARAM_free>;
using PbeParamPtr = Owned<PBEPARAM, PBEPARAM_free>;
using Pbkdf2ParamPtr = Owned<PBKDF2PARAM, PBKDF2PARAM_free>;
using Pkcs12Ptr = Owned<PKCS12, PKCS12_free>;
using Pkcs7Ptr = Owned<PKCS7, PKCS7_free>;
using Pkcs7StackPtr = Owned<STACK_OF(PKCS7), ossl::free_pkcs7_stack>;
using Pkcs8InfoPtr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using ProviderPtr = Owned<OSSL_PROVIDER, ossl::unload_provider>;
using SafebagStackPtr = Owned<STACK_OF(PKCS12_SAFEBAG), ossl::free_safebag_stack>;
using X509AlgorPtr = Owned<X509_ALGOR, X509_ALGOR_free>;
using X509ExtensionPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using X509ExtensionStackPtr = Owned<STACK_OF(X509_EXTENSION), ossl::free_extension_stack>;
using X509NamePtr = Owned<X509_NAME, X509_NAME_free>;
using X509Ptr = Owned<X509, X509_free>;
using X509ReqPtr = Owned<X509_REQ, X509_REQ_free>;
using X509SigPtr = Owned<X509_SIG, X509_SIG_free>;
// A list that owns a reference to each of its certificates.
using X509StackPtr = Owned<STACK_OF(X509), ossl::free_x509_stack>;
// A list of certificates borrowed from another owner.
using X509BorrowedStackPtr = Owned<STACK_OF(X509), ossl::free_x509_stack_shallow>;
using X509StorePtr = Owned<X509_STORE, X509_STORE_free>;

}  // namespace qap
