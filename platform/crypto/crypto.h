// The air's and the adapter model's ciphers (x86-64 only): RC4, AES-128,
// AES-128-CCM, AES key wrap and HMAC through OpenSSL in a library context of their own (the
// "legacy" provider for RC4, "default" for AES), TKIP key mixing and Michael
// written from IEEE 802.11, and the 802.11 encapsulations WEP, TKIP and CCMP
// built on them. An independent second implementation: nothing here comes
// from the driver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wvx::crypto {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// ---- Primitives -------------------------------------------------------------------------
// RC4 key stream XORed into data (encryption and decryption alike).
Bytes rc4(std::span<const uint8_t> key, std::span<const uint8_t> data);
// RC4 key stream bytes [offset, offset + length).
Bytes rc4KeyStream(std::span<const uint8_t> key, size_t offset, size_t length);
std::array<uint8_t, 16> aesEncryptBlock(std::span<const uint8_t, 16> key,
                                        std::span<const uint8_t, 16> block);
// AES-128-CCM with a 13-byte nonce (2-byte length field): ciphertext || tag.
Bytes ccmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
              std::span<const uint8_t> aad, std::span<const uint8_t> plaintext, size_t tagLength);
// The plaintext, or nothing when the tag does not verify.
std::optional<Bytes> ccmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                             size_t tagLength);
// HMAC (RFC 2104) with SHA-1 and with MD5.
std::array<uint8_t, 20> hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 16> hmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data);
// RFC 3394 AES key wrap under a 16-byte KEK with the default IV (the data a
// multiple of 8 bytes, at least 16): 8 bytes longer than the data.
Bytes aesKeyWrap(std::span<const uint8_t, 16> kek, std::span<const uint8_t> data);
// The IEEE 802.3 CRC-32 value.
uint32_t crc32(std::span<const uint8_t> data);

// TKIP's S-box of a 16-bit value, from the AES S-box's definition.
uint16_t tkipSbox(uint16_t v);
// TKIP phase 1 (five words) and phase 2 (the 16-byte RC4 key).
std::array<uint16_t, 5> tkipPhase1(std::span<const uint8_t, 16> tk, const Mac& ta, uint32_t iv32);
std::array<uint8_t, 16> tkipPhase2(std::span<const uint8_t, 16> tk,
                                   const std::array<uint16_t, 5>& p1k, uint16_t iv16);
// Michael of a message under an 8-byte key.
std::array<uint8_t, 8> michael(std::span<const uint8_t, 8> key, std::span<const uint8_t> message);
// Michael of an MSDU: the MIC header {DA, SA, priority, 0, 0, 0} and the data.
std::array<uint8_t, 8> michaelMsdu(std::span<const uint8_t, 8> key, const Mac& da, const Mac& sa,
                                   uint8_t priority, std::span<const uint8_t> data);

// ---- 802.11 encapsulation ---------------------------------------------------------------
// The MAC header's parts the ciphers use (the header is the frame's first
// bytes; its length from the frame control: 24, +6 with address 4, +2 with
// QoS control, +4 with HT control in a QoS frame whose Order bit is set).
size_t headerLength(std::span<const uint8_t> frame);
uint8_t frameTid(std::span<const uint8_t> frame);
Mac address(std::span<const uint8_t> frame, int n);  // n = 1 .. 4

// CCMP of IEEE 802.11-2016 12.5.3: the nonce and the AAD of a header.
std::array<uint8_t, 13> ccmpNonce(std::span<const uint8_t> header, uint64_t pn);
Bytes ccmpAad(std::span<const uint8_t> header);

// Each takes a whole unprotected MPDU (header and body), sets Protected and
// returns the protected MPDU (without FCS).
Bytes wepEncrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t> key,
                 std::array<uint8_t, 3> iv, uint8_t keyId);
// TKIP MPDU: the body is the fragment's data as given (the caller appends
// the Michael MIC to the last fragment of an MSDU).
Bytes tkipEncrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t, 16> tk, uint64_t tsc,
                  uint8_t keyId);
Bytes ccmpEncrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t, 16> tk, uint64_t pn,
                  uint8_t keyId);
// The unprotected MPDU (Protected cleared), or nothing when the ICV or MIC fails.
std::optional<Bytes> wepDecrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t> key);
std::optional<Bytes> tkipDecrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t, 16> tk);
std::optional<Bytes> ccmpDecrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t, 16> tk);
// The TSC of a TKIP MPDU, the PN of a CCMP MPDU.
uint64_t extendedIvCounter(std::span<const uint8_t> mpdu, bool ccmp);

}  // namespace wvx::crypto
