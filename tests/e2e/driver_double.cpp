// A stand-in for qpatch-uidriver that never starts the installer and
// reports a box the installer did not show (its "wrong location" text)
// and a clean exit: qpatch release's proof must fail on it. Takes the
// driver's arguments and ignores them.
#include <cstdio>

int main() {
  std::puts("{\"t\":1.0,\"event\":\"dialog\",\"caption\":\"\",\"info\":\"\"}");
  std::puts(
      "{\"t\":2.0,\"event\":\"box\",\"caption\":\"\",\"text\":\"\\u8bf7\\u5c06\\u6b64\\u5b89\\u88c5\\u5305"
      "\",\"buttons\":[\"ok\"],\"owner\":\"none\"}");
  std::puts("{\"t\":3.0,\"event\":\"exit\",\"code\":0}");
  return 0;
}
