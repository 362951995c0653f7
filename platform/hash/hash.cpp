#include "platform/hash/hash.h"

#include <new>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md4.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

namespace {

using md4_engine = CryptoPP::Weak::MD4;
using md5_engine = CryptoPP::Weak::MD5;
using sha1_engine = CryptoPP::SHA1;

template <typename Engine>
void construct(hash_context_storage* ctx) {
    static_assert(sizeof(Engine) <= sizeof(ctx->_bytes), "the context storage is too small for the hash engine");
    static_assert(alignof(Engine) <= alignof(hash_context_storage), "the context storage is not aligned enough");
    new (ctx->_bytes) Engine;
}

template <typename Engine>
Engine& engine_of(hash_context_storage* ctx) {
    return *std::launder(reinterpret_cast<Engine*>(ctx->_bytes));
}

template <typename Engine>
void update(hash_context_storage* ctx, const void* data, std::size_t length) {
    if (length == 0) return;
    engine_of<Engine>(ctx).Update(static_cast<const CryptoPP::byte*>(data), length);
}

}  // namespace

md4_context::md4_context() { construct<md4_engine>(this); }
md4_context::~md4_context() { engine_of<md4_engine>(this).~md4_engine(); }
md5_context::md5_context() { construct<md5_engine>(this); }
md5_context::~md5_context() { engine_of<md5_engine>(this).~md5_engine(); }
sha1_context::sha1_context() { construct<sha1_engine>(this); }
sha1_context::~sha1_context() { engine_of<sha1_engine>(this).~sha1_engine(); }

void md4_starts(md4_context* ctx) { engine_of<md4_engine>(ctx).Restart(); }
void md4_update(md4_context* ctx, const void* data, std::size_t length) { update<md4_engine>(ctx, data, length); }
void md4_finish(md4_context* ctx, std::uint8_t out[md4_digest_size]) { engine_of<md4_engine>(ctx).Final(out); }

void md5_starts(md5_context* ctx) { engine_of<md5_engine>(ctx).Restart(); }
void md5_update(md5_context* ctx, const void* data, std::size_t length) { update<md5_engine>(ctx, data, length); }
void md5_finish(md5_context* ctx, std::uint8_t out[md5_digest_size]) { engine_of<md5_engine>(ctx).Final(out); }

void sha1_starts(sha1_context* ctx) { engine_of<sha1_engine>(ctx).Restart(); }
void sha1_update(sha1_context* ctx, const void* data, std::size_t length) { update<sha1_engine>(ctx, data, length); }
void sha1_finish(sha1_context* ctx, std::uint8_t out[sha1_digest_size]) { engine_of<sha1_engine>(ctx).Final(out); }

void md4(const void* data, std::size_t length, std::uint8_t out[md4_digest_size]) {
    md4_engine engine;
    if (length != 0) engine.Update(static_cast<const CryptoPP::byte*>(data), length);
    engine.Final(out);
}
