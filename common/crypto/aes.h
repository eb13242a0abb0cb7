// AES block cipher (FIPS-197) for 128-, 192- and 256-bit keys, the one copy
// that the encrypting mux side and the decrypting demux side share.
//
// Two forms: the table form (four 256-entry tables that join SubBytes and
// MixColumns, the S-box for the last round; decryption by the equivalent
// inverse cipher), and a reduced AES-128 whose key schedule is computed byte
// by byte only as far as its round count needs, with a byte-wise inverse
// cipher. Elementary data is covered in ECB over the whole 16-byte blocks of
// its first 4096 bytes at most.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vt {

constexpr uint32_t kAesBlock = 16;
constexpr uint32_t kAesMaxWords = 60;  // 14 rounds of AES-256
// Most bytes of one unit that are covered.
constexpr uint32_t kAesCoverLimit = 4096;

// Round keys as 32-bit big-endian words of the FIPS-197 schedule, four per
// round key, with the number of rounds Nr (Nr + 1 round keys).
struct AesSchedule {
  uint32_t w[kAesMaxWords];
  uint32_t rounds;
};

// FIPS-197 KeyExpansion for 128, 192 or 256 bits: 0; -1 for a null
// argument; -2 for another key length.
int AesExpandKey(const uint8_t* key, uint32_t bits, AesSchedule* out);
// The schedule of the equivalent inverse cipher (InvMixColumns applied to
// the inner round keys, the round keys in reverse order).
void AesInvertSchedule(const AesSchedule& enc, AesSchedule* dec);

// One block with the table form. Encryption runs exactly the schedule's
// round count: the initial AddRoundKey, Nr - 1 full rounds and the final
// round, so a schedule cut to three rounds gives the three-round form.
// in and out may be the same.
void AesEncryptBlock(const AesSchedule& enc, const uint8_t* in, uint8_t* out);
void AesDecryptBlock(const AesSchedule& dec, const uint8_t* in, uint8_t* out);

// In place, ECB over the whole blocks of the first min(len, 4096) bytes; a
// shorter remainder and everything past byte 4096 stay. Returns the bytes
// covered.
uint32_t AesEncryptEcb(const AesSchedule& enc, uint8_t* data, size_t len);
uint32_t AesDecryptEcb(const AesSchedule& dec, uint8_t* data, size_t len);

// The AES-128 schedule computed byte by byte from the S-box, carried only as
// far as rounds + 1 round keys (1 <= rounds <= 10). False for another round
// count or a null argument.
bool Aes128ExpandKeyRounds(const uint8_t* key, uint32_t rounds, AesSchedule* out);
// The inverse cipher byte by byte: AddRoundKey with round key Nr,
// InvShiftRows, InvSubBytes, then for r = Nr - 1 down to 1 AddRoundKey,
// InvMixColumns, InvShiftRows, InvSubBytes, and AddRoundKey with round key 0.
void AesBytewiseDecryptBlock(const AesSchedule& enc, uint8_t* block);
// In place, ECB over the whole blocks of the first min(len, 4096) bytes with
// the reduced AES-128 of the given round count (3 or 10). Returns the bytes
// covered (0 for a refused round count).
uint32_t AesBytewiseDecrypt(uint8_t* data, size_t len, const uint8_t* key, uint32_t rounds);

// Clears key material so that the compiler cannot drop the stores.
void SecureZero(void* p, size_t n);

}  // namespace vt
