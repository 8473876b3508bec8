/* A stand-in for the TPM plugin library, built only for the tests and never under the default
 * library name. It emulates ABI 1 to 3 in software with transparent byte strings (a signature
 * is "SIG:" + key blob + "|" + data, and so on), so tests can check exactly what crossed the
 * interface. Environment variables, read at every call, make it misbehave:
 *
 *   FAKE_TPM_ABI        the version it reports (default 3)
 *   FAKE_TPM_AVAILABLE  what nuvra_tpm_available returns (default 1)
 *   FAKE_TPM_FAIL       "op=code,..." entry points that return a non-zero status
 *   FAKE_TPM_OUTPUT     "op=null,..." or "op=empty,...": a null output (with a non-zero
 *                       length) or a non-null output of length zero
 *   FAKE_TPM_QUOTE      framing of quotes: good (default), extra, truncated, three, short
 *   FAKE_TPM_LOG        a file that gets one line per call ("load" when the library is loaded,
 *                       "free <len>" for releases)
 *
 * Built once per FAKE_OMIT_<SYMBOL> as well, to leave one entry point out.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static void log_line(const char* what, long n) {
  const char* path = getenv("FAKE_TPM_LOG");
  if (!path || !*path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  if (n >= 0)
    fprintf(f, "%s %ld\n", what, n);
  else
    fprintf(f, "%s\n", what);
  fclose(f);
}

__attribute__((constructor)) static void on_load(void) { log_line("load", -1); }

/* The value of "op=value" in a comma-separated list, or NULL. */
static const char* setting(const char* var, const char* op, char* buf, size_t cap) {
  const char* list = getenv(var);
  if (!list) return NULL;
  const size_t op_len = strlen(op);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ',');
    const size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len > op_len && strncmp(p, op, op_len) == 0 && p[op_len] == '=') {
      size_t v = len - op_len - 1;
      if (v >= cap) v = cap - 1;
      memcpy(buf, p + op_len + 1, v);
      buf[v] = 0;
      return buf;
    }
    p = end ? end + 1 : p + len;
  }
  return NULL;
}

static int env_int(const char* var, int fallback) {
  const char* v = getenv(var);
  return v && *v ? atoi(v) : fallback;
}

static const uint8_t EMPTY[1] = {0};

/* Hands `data` out as the call's output, or the configured failure or odd output. */
static int give(const char* op, const uint8_t* data, size_t len, uint8_t** out, size_t* out_len) {
  char buf[32];
  log_line(op, -1);
  if (setting("FAKE_TPM_FAIL", op, buf, sizeof buf)) return atoi(buf);
  const char* mode = setting("FAKE_TPM_OUTPUT", op, buf, sizeof buf);
  if (mode && strcmp(mode, "null") == 0) {
    *out = NULL;
    *out_len = 5;
    return 0;
  }
  if (mode && strcmp(mode, "empty") == 0) {
    *out = (uint8_t*)EMPTY;
    *out_len = 0;
    return 0;
  }
  *out = malloc(len ? len : 1);
  memcpy(*out, data, len);
  *out_len = len;
  return 0;
}

/* Concatenates a text prefix and up to three byte strings into `buf`; returns the length. */
static size_t join(uint8_t* buf, const char* prefix, const uint8_t* a, size_t a_len, const uint8_t* b,
                   size_t b_len, const uint8_t* c, size_t c_len) {
  size_t n = strlen(prefix);
  memcpy(buf, prefix, n);
  if (a_len) memcpy(buf + n, a, a_len), n += a_len;
  if (b_len) memcpy(buf + n, b, b_len), n += b_len;
  if (c_len) memcpy(buf + n, c, c_len), n += c_len;
  return n;
}

#ifndef FAKE_OMIT_ABI_VERSION
EXPORT uint32_t nuvra_tpm_plugin_abi_version(void) { return (uint32_t)env_int("FAKE_TPM_ABI", 3); }
#endif

#ifndef FAKE_OMIT_AVAILABLE
EXPORT int nuvra_tpm_available(void) { return env_int("FAKE_TPM_AVAILABLE", 1); }
#endif

#ifndef FAKE_OMIT_SEAL
EXPORT int nuvra_tpm_seal(const uint8_t* in, size_t in_len, uint8_t** out, size_t* out_len) {
  uint8_t* buf = malloc(in_len + 7);
  memcpy(buf, "SEALED:", 7);
  for (size_t i = 0; i < in_len; ++i) buf[7 + i] = in[i] ^ 0x5a;
  const int rc = give("seal", buf, in_len + 7, out, out_len);
  free(buf);
  return rc;
}
#endif

#ifndef FAKE_OMIT_UNSEAL
EXPORT int nuvra_tpm_unseal(const uint8_t* in, size_t in_len, uint8_t** out, size_t* out_len) {
  if (in_len < 7 || memcmp(in, "SEALED:", 7) != 0) return 9;
  uint8_t* buf = malloc(in_len);
  for (size_t i = 7; i < in_len; ++i) buf[i - 7] = in[i] ^ 0x5a;
  const int rc = give("unseal", buf, in_len - 7, out, out_len);
  free(buf);
  return rc;
}
#endif

#ifndef FAKE_OMIT_FREE
EXPORT void nuvra_tpm_free(uint8_t* ptr, size_t len) {
  log_line("free", (long)len);
  free(ptr);
}
#endif

static int counter = 0;

#ifndef FAKE_OMIT_SIGNER_CREATE
EXPORT int nuvra_tpm_signer_create(uint8_t** out, size_t* out_len) {
  char blob[64];
  const int n = snprintf(blob, sizeof blob, "KEY:%d:%d", (int)getpid(), ++counter);
  return give("signer_create", (const uint8_t*)blob, (size_t)n, out, out_len);
}
#endif

#ifndef FAKE_OMIT_SIGNER_PUBLIC
EXPORT int nuvra_tpm_signer_public(const uint8_t* blob, size_t blob_len, uint8_t** out, size_t* out_len) {
  uint8_t buf[512];
  if (blob_len > 400) return 8;
  const size_t n = join(buf, "PUB:", blob, blob_len, NULL, 0, NULL, 0);
  return give("signer_public", buf, n, out, out_len);
}
#endif

#ifndef FAKE_OMIT_SIGNER_SIGN
EXPORT int nuvra_tpm_signer_sign(const uint8_t* blob, size_t blob_len, const uint8_t* data, size_t data_len,
                                 uint8_t** out, size_t* out_len) {
  uint8_t* buf = malloc(blob_len + data_len + 8);
  const size_t n = join(buf, "SIG:", blob, blob_len, (const uint8_t*)"|", 1, data, data_len);
  const int rc = give("signer_sign", buf, n, out, out_len);
  free(buf);
  return rc;
}
#endif

#ifndef FAKE_OMIT_AK_CREATE
EXPORT int nuvra_tpm_ak_create(uint8_t** out, size_t* out_len) {
  char blob[64];
  const int n = snprintf(blob, sizeof blob, "AK:%d:%d", (int)getpid(), ++counter);
  return give("ak_create", (const uint8_t*)blob, (size_t)n, out, out_len);
}
#endif

static size_t put_field(uint8_t* buf, uint32_t declared, const uint8_t* data, size_t len) {
  buf[0] = (uint8_t)declared;
  buf[1] = (uint8_t)(declared >> 8);
  buf[2] = (uint8_t)(declared >> 16);
  buf[3] = (uint8_t)(declared >> 24);
  if (len) memcpy(buf + 4, data, len);
  return 4 + len;
}

#ifndef FAKE_OMIT_QUOTE
/* Quotes only with an attestation key it made ("AK:..."); the fields are "Q:" + nonce, "S:" + key,
 * the PCR selection 01 02 03 and "AKPUB:" + key. */
EXPORT int nuvra_tpm_quote(const uint8_t* ak, size_t ak_len, const uint8_t* nonce, size_t nonce_len, uint8_t** out,
                           size_t* out_len) {
  if (ak_len < 3 || memcmp(ak, "AK:", 3) != 0 || ak_len > 200 || nonce_len > 200) return 5;
  uint8_t field[256], buf[2048];
  const char* mode = getenv("FAKE_TPM_QUOTE");
  mode = mode && *mode ? mode : "good";
  size_t n = 0;
  size_t f = join(field, "Q:", nonce, nonce_len, NULL, 0, NULL, 0);
  n += put_field(buf + n, strcmp(mode, "truncated") == 0 ? 1000u : (uint32_t)f, field, f);
  f = join(field, "S:", ak, ak_len, NULL, 0, NULL, 0);
  n += put_field(buf + n, (uint32_t)f, field, f);
  n += put_field(buf + n, 3, (const uint8_t*)"\x01\x02\x03", 3);
  if (strcmp(mode, "three") != 0) {
    f = join(field, "AKPUB:", ak, ak_len, NULL, 0, NULL, 0);
    n += put_field(buf + n, (uint32_t)f, field, f);
  }
  if (strcmp(mode, "extra") == 0) buf[n++] = 0, buf[n++] = 0;
  if (strcmp(mode, "short") == 0) n = 2;
  return give("quote", buf, n, out, out_len);
}
#endif

#ifndef FAKE_OMIT_EK_CERTIFICATE
EXPORT int nuvra_tpm_ek_certificate(uint8_t** out, size_t* out_len) {
  return give("ek_certificate", (const uint8_t*)"EK-CERT", 7, out, out_len);
}
#endif
