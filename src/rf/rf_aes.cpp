/*
 * Wraps OpenSSL's EVP interfaces for AES-128. It gives a CMAC over a message of any length through
 * the EVP_MAC API, and raw CBC encryption or decryption over whole blocks through one shared
 * cipher routine; the two public calls choose it by direction. Every call fetches and frees its
 * own OpenSSL objects, so calls share nothing. Each call returns 0 on success and -1 on a bad
 * argument or a library failure.
 */
#include "rf_aes.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

int aes_cmac(const uint8_t* key, const uint8_t* input, int length, uint8_t* mac)
{
    if (mac == nullptr)
        return -1;
    // The MAC is cleared before the argument checks, so every failure after a non-null mac leaves
    // it all zeros.
    memset(mac, 0, AES_BLOCK_BYTES);
    // An empty message is allowed, and input may then be null; the CMAC of zero bytes is still a
    // full block.
    if (key == nullptr || length < 0 || (input == nullptr && length > 0))
        return -1;
    // CMAC is fetched by name from the default library context; the parameter below chooses the
    // cipher it runs over.
    EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = algorithm ? EVP_MAC_CTX_new(algorithm) : nullptr;
    int rc = -1;
    if (ctx == nullptr) {
        printf("CMAC_CTX_new failed\n");
    } else {
        char cipher[] = "AES-128-CBC";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
            OSSL_PARAM_construct_end(),
        };
        uint8_t out[AES_BLOCK_BYTES];
        size_t out_len = 0;
        // Each stage runs only if the one before succeeded; the first failure prints its stage and
        // leaves rc at -1.
        if (EVP_MAC_init(ctx, key, AES_KEY_BYTES, params) != 1)
            printf("CMAC_Init failed\n");
        else if (EVP_MAC_update(ctx, input, size_t(length)) != 1)
            printf("CMAC_Update failed\n");
        else if (EVP_MAC_final(ctx, out, &out_len, sizeof(out)) != 1 || out_len != sizeof(out))
            printf("CMAC_Final failed\n");
        else {
            memcpy(mac, out, sizeof(out));
            rc = 0;
        }
    }
    // Both free calls accept null, so this cleanup also covers the paths where the fetch or the
    // context creation failed.
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(algorithm);
    return rc;
}

static int aes_cbc(const uint8_t* key, const uint8_t* input, int length, uint8_t* output, int encrypt)
{
    // Padding is turned off below, so the length must be a positive multiple of 16: 32 passes, 20
    // returns -1.
    if (key == nullptr || input == nullptr || output == nullptr || length <= 0 || length % AES_BLOCK_BYTES != 0)
        return -1;
    static const uint8_t iv[AES_BLOCK_BYTES] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int rc = -1;
    int n = 0;
    int tail = 0;
    // With padding off, the final step adds no bytes; requiring n + tail to equal length confirms
    // that every block was processed.
    if (ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, output, &n, input, length) == 1 &&
        EVP_CipherFinal_ex(ctx, output + n, &tail) == 1 && n + tail == length)
        rc = 0;
    EVP_CIPHER_CTX_free(ctx);
    return rc;
}

int aes_encrypt(const uint8_t* key, const uint8_t* input, int length, uint8_t* output)
{
    return aes_cbc(key, input, length, output, 1);
}

int aes_decrypt(const uint8_t* key, const uint8_t* input, int length, uint8_t* output)
{
    return aes_cbc(key, input, length, output, 0);
}
