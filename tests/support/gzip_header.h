#pragma once

#include <zlib.h>

#include <string>

namespace vlbodvar::testing {

// The name field of the gzip header that starts `bytes`; empty when there is none.
inline std::string GzipHeaderName(std::string bytes) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  unsigned char name[256] = {};
  gz_header header{};
  header.name = name;
  header.name_max = sizeof name;
  inflateGetHeader(&z, &header);
  unsigned char out[65536];
  z.next_in = reinterpret_cast<unsigned char*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out;
  z.avail_out = sizeof out;
  inflate(&z, Z_BLOCK);
  inflateEnd(&z);
  return header.done == 1 ? reinterpret_cast<char*>(name) : "";
}

}  // namespace vlbodvar::testing
