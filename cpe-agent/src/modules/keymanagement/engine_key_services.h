// Stand-in for the engine-parameter and key-management module: loads the engine configuration
// file and records the push to the datapath; keeps a key table the tests fill, with real SM4
// and SM3. Replaced when that module lands.
#ifndef QN_ENGINE_KEY_SERVICES_H
#define QN_ENGINE_KEY_SERVICES_H

#include <stdint.h>

// The communication-key groups.
int QNCtrl_KMKeyInfoInit(void);
void QNCtrl_KMKeyInfoRelease(void);

// The local key-table id of a key-management key id: 0, -2 (no such group or sequence) or -22
// (an id of 255 or less, or a sequence of 0 or 255).
int QNCtrl_KMKeyInfoGetKeyIdByKid(uint64_t KId, uint32_t *KeyId);
// SM4-ECB decryption of Len bytes under local key KeyId: 0 and *OutLen = Len; -22, -2 (key id
// 0, above 2047 or unused) or -75 (capacity below Len).
int QNCrypto_DecryptSM4ECB_ByKeyId(uint32_t KeyId, const uint8_t *In, uint32_t Len, uint8_t *Out, uint32_t *OutLen);
// The SM3 digest of the data as 64 lower-case hexadecimal characters and a NUL: 0, -22 or -75
// (a buffer of 64 bytes or less).
int QNCrypto_HashOutStr(const uint8_t *Data, uint32_t Len, char *Out, uint32_t OutSize);

// The stand-in's key table: the key-management id KId names local key KeyId (16 bytes).
void QN_KeyStandinSetKey(uint64_t KId, uint32_t KeyId, const uint8_t Key[16]);
void QN_KeyStandinReset(void);

// Hands the services the key store and its ciphers.
void QN_EngineKeyServicesRegister(void);

#endif
