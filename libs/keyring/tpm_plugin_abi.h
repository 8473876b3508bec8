/* The C interface of the TPM plugin library as this system calls it: the entry points, their
 * types and the ABI version each appeared in. The plugin is a separate shared library found at
 * run time; everything it returns (sealed blobs, key blobs, public keys, signatures, quotes,
 * certificates) is opaque bytes to the system.
 *
 * Conventions. Buffers are a pointer and a length (size_t). An entry point with an output takes
 * two out-parameters after its inputs, which the caller sets to null and zero before the call;
 * the plugin stores a buffer it allocated there and returns 0, or returns a non-zero status. The
 * caller copies a non-empty output and hands it back through `nuvra_tpm_free` with the same
 * pointer and length.
 *
 * Versions: 1 has the version, availability, seal, unseal and free entry points; 2 adds the
 * signer group; 3 adds the attestation group. A group is used only when all its entry points
 * are present.
 *
 * Thread-safety: whatever the plugin guarantees; the system serialises its signing and
 * attestation calls per signer.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*nuvra_tpm_plugin_abi_version_fn)(void);
/* 1: a usable TPM. */
typedef int (*nuvra_tpm_available_fn)(void);
typedef int (*nuvra_tpm_seal_fn)(const uint8_t* secret, size_t secret_len, uint8_t** out, size_t* out_len);
typedef int (*nuvra_tpm_unseal_fn)(const uint8_t* sealed, size_t sealed_len, uint8_t** out, size_t* out_len);
typedef void (*nuvra_tpm_free_fn)(uint8_t* ptr, size_t len);

/* ABI 2: a TPM-held signing key, carried as a wrapped key blob. */
typedef int (*nuvra_tpm_signer_create_fn)(uint8_t** out_blob, size_t* out_blob_len);
typedef int (*nuvra_tpm_signer_public_fn)(const uint8_t* blob, size_t blob_len, uint8_t** out, size_t* out_len);
typedef int (*nuvra_tpm_signer_sign_fn)(const uint8_t* blob, size_t blob_len, const uint8_t* data, size_t data_len,
                                        uint8_t** out, size_t* out_len);

/* ABI 3: attestation. A quote is four fields back to back, each a 4-byte little-endian length
 * and its bytes: the quoted structure, the signature, the PCR selection and the attestation
 * key's public key. */
typedef int (*nuvra_tpm_ak_create_fn)(uint8_t** out_blob, size_t* out_blob_len);
typedef int (*nuvra_tpm_quote_fn)(const uint8_t* ak_blob, size_t ak_blob_len, const uint8_t* nonce, size_t nonce_len,
                                  uint8_t** out, size_t* out_len);
typedef int (*nuvra_tpm_ek_certificate_fn)(uint8_t** out, size_t* out_len);

#define NUVRA_TPM_PLUGIN_ABI_MIN 1u
#define NUVRA_TPM_PLUGIN_ABI_MAX 3u

#ifdef __cplusplus
}
#endif
