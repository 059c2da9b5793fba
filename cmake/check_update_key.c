/* Exits 0 when its argument, 64 hexadecimal digits, is an Ed25519 public key that can verify a
   signature: a point of the curve, in the group the signatures use, not of small order. A key that is
   not (all zeros, a small-order point, bytes that are no point at all) makes a launcher that takes no
   update ever, without a word. */
#include <sodium.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char montgomery[crypto_scalarmult_curve25519_BYTES];
  size_t length = 0;
  if (argc != 2 || sodium_init() < 0) return 2;
  if (strlen(argv[1]) != 2 * sizeof key ||
      sodium_hex2bin(key, sizeof key, argv[1], strlen(argv[1]), NULL, &length, NULL) != 0 || length != sizeof key)
    return 2;
  /* The conversion refuses exactly the keys that verification refuses before it looks at a signature. */
  if (crypto_sign_ed25519_pk_to_curve25519(montgomery, key) != 0) {
    puts("not a point of the curve that can verify a signature");
    return 1;
  }
  return 0;
}
