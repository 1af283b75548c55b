// The CRC that guards a firmware image, and the check of one image.
#pragma once

#include <varo/lib.h>

/// One bitwise CRC-16/XMODEM step (polynomial 0x1021, MSB first): byte XORed
/// into the register's high byte, then eight shifts. Returns the new register.
u16 icrc1(u16 crc, u8 byte);

/// CRC-16/XMODEM over length bytes of data, through a table built on each
/// call. A start value of 0 or more seeds the register with its low byte in
/// both halves; a negative one seeds it with 0. data may be null when length is 0.
u16 icrc(const u8 *data, u32 length, int start);

/// Checks a firmware image of length bytes: returns 1 when the stored CRC
/// equals the one computed over sections 1 to N-1, else 0. An image whose
/// section table, contents or CRC do not lie within length bytes gives 0.
int calc_crc(const u8 *image, u32 length);

/// Checks one half of a firmware file more strictly than calc_crc: an image
/// with no section at all is refused too. FIRMWARE_SOUND or the first fault.
FIRMWARE_FAULT image_fault(const u8 *image, u32 length);
