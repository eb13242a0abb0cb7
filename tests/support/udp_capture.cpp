// Captures RTP datagrams sent to ports on 127.0.0.1 into one file, each
// behind its length (4 bytes, little-endian), in the order they arrived.
// Stops 1.5 s after the last datagram (or after 60 s without any) and fails
// when a stream's sequence numbers show a gap: a capture must be whole.
// Usage: udp_capture OUT PORT...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: udp_capture OUT PORT...\n");
    return 2;
  }
  std::vector<pollfd> fds;
  for (int i = 2; i < argc; ++i) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(argv[i])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      std::perror("bind");
      return 1;
    }
    fds.push_back({s, POLLIN, 0});
  }
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  std::map<uint32_t, uint16_t> last;  // SSRC -> sequence number
  bool any = false, gap = false;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    int r = poll(fds.data(), fds.size(), any ? 1500 : 60000);
    if (r <= 0) break;
    for (pollfd& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = recv(p.fd, buf.data(), buf.size(), 0);
      if (n < 12) continue;
      any = true;
      uint32_t ssrc = uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11];
      uint16_t seq = uint16_t(buf[2] << 8 | buf[3]);
      auto it = last.find(ssrc);
      if (it != last.end() && uint16_t(it->second + 1) != seq) gap = true;
      last[ssrc] = seq;
      uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
      std::fwrite(len, 1, 4, out);
      std::fwrite(buf.data(), 1, size_t(n), out);
    }
  }
  std::fclose(out);
  if (!any || gap) {
    std::fprintf(stderr, any ? "sequence gap\n" : "nothing received\n");
    return 1;
  }
  return 0;
}
