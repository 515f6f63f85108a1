/*
 * Checks the LAN text forms from both sides: encoders are compared byte for byte, while readers
 * are given spelling variants they must accept and near misses they must refuse. The beacon tests
 * share a sample peer and a text builder; the message and auth tests write their lines out in
 * full, mostly with the closing line feed.
 */
#include "lan/wire.hpp"

#include <gtest/gtest.h>

namespace corvane::lan {
namespace {

Peer self() {
  // The last two fields, the sender address and the arrival time, stay empty because the beacon
  // text does not carry them.
  return Peer{"desk-1", "asha", "full", "KEST-AAAA-BBBB-CCCC", 45889, "", {}};
}

// Both arguments are pasted in unescaped, so `extra` must bring its own leading comma, or close
// the text differently on purpose.
std::string beaconText(std::string_view code, std::string_view extra = "") {
  return std::string(R"({"name":"pc","user":"u","role":"service","device_code":")") + std::string(code) +
         R"(","service_port":45889,"magic":"KEST-CORVANE-LAN/1")" + std::string(extra) + "}";
}

TEST(BeaconTest, EncodedOnceInTheWireOrderWithHtmlEscapes) {
  Peer p = self();
  p.Name = "a<b>&c";
  EXPECT_EQ(EncodeBeacon(p),
            R"({"name":"a\u003cb\u003e\u0026c","user":"asha","role":"full","device_code":"KEST-AAAA-BBBB-CCCC",)"
            R"("service_port":45889,"magic":"KEST-CORVANE-LAN/1"})");
  // Empty texts are written too.
  EXPECT_EQ(EncodeBeacon(Peer{}),
            R"({"name":"","user":"","role":"","device_code":"","service_port":0,"magic":"KEST-CORVANE-LAN/1"})");
}

TEST(BeaconTest, MagicMustBeExact) {
  EXPECT_TRUE(DecodeBeacon(beaconText("X")));
  // Each value misses by one property: version, case, a trailing space, a missing or additional
  // last character, or no text at all. A prefix or case-blind comparison would let some of them
  // through.
  for (std::string_view magic : {"KEST-CORVANE-LAN/2", "kest-corvane-lan/1", "KEST-CORVANE-LAN/1 ", "KEST-CORVANE-LAN/",
                                 "KEST-CORVANE-LAN/10", ""}) {
    // The other members are left out, which the reader allows, so only the magic can decide the
    // result.
    std::string text = R"({"device_code":"X","magic":")" + std::string(magic) + "\"}";
    EXPECT_FALSE(DecodeBeacon(text)) << magic;
  }
  EXPECT_FALSE(DecodeBeacon(R"({"device_code":"X"})")) << "no magic";
}

TEST(BeaconTest, ExtraMembersAndUpperCaseNamesAreAccepted) {
  // The unknown member holds a nested array and object, so skipping it takes more than passing
  // over a plain value.
  auto b = DecodeBeacon(beaconText("X", R"(,"version":"9.9","caps":[1,2,{"a":null}])"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ServicePort, 45889);
  b = DecodeBeacon(R"({"NAME":"pc","User":"u","ROLE":"full","Device_Code":"Y","SERVICE_PORT":7,"MAGIC":"KEST-CORVANE-LAN/1"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "pc");
  EXPECT_EQ(b->User, "u");
  EXPECT_EQ(b->Role, "full");
  EXPECT_EQ(b->DeviceCode, "Y");
  EXPECT_EQ(b->ServicePort, 7);
}

TEST(BeaconTest, WrongTypesDropTheWholeBeacon) {
  EXPECT_FALSE(DecodeBeacon(R"({"service_port":"45889","device_code":"X","magic":"KEST-CORVANE-LAN/1"})"));
  // The port must be a whole number; a fraction is refused rather than rounded.
  EXPECT_FALSE(DecodeBeacon(R"({"service_port":45889.5,"device_code":"X","magic":"KEST-CORVANE-LAN/1"})"));
  EXPECT_FALSE(DecodeBeacon(R"({"name":7,"device_code":"X","magic":"KEST-CORVANE-LAN/1"})"));
  EXPECT_FALSE(DecodeBeacon(R"({"device_code":true,"magic":"KEST-CORVANE-LAN/1"})"));
  // The right magic inside an array, or bare as on the next line, is not enough: the datagram must
  // be an object.
  EXPECT_FALSE(DecodeBeacon(R"(["KEST-CORVANE-LAN/1"])"));
  EXPECT_FALSE(DecodeBeacon("KEST-CORVANE-LAN/1"));
  EXPECT_FALSE(DecodeBeacon(beaconText("X") + "\n{}")) << "one object per datagram";
  // The first 40 bytes end just after the value of "role", so the object is never closed.
  EXPECT_FALSE(DecodeBeacon(beaconText("X").substr(0, 40))) << "cut short";
  EXPECT_FALSE(DecodeBeacon(""));
}

TEST(MessageTest, DecodesTheRecordLeniently) {
  auto m = DecodeMessage(R"({"FROM":"x","Text":"hi","at":"now","extra":[1]})" "\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->From, "x");
  EXPECT_EQ(m->Text, "hi");
  EXPECT_EQ(m->At, "now");
  EXPECT_FALSE(DecodeMessage(R"({"text":5})" "\n"));
  EXPECT_FALSE(DecodeMessage("hello\n"));
  // A bare line feed holds no JSON value at all and fails, unlike the line of null below.
  EXPECT_FALSE(DecodeMessage("\n"));
  EXPECT_FALSE(DecodeMessage(R"({"text":"a"}{"text":"b"})" "\n"));
  // A line of null is a message with nothing in it, as the record reader has it.
  auto empty = DecodeMessage("null\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text, "");
}

TEST(AuthLineTest, EveryMalformedRequestIsNoAuthToken) {
  // The cases fail at different stages: broken JSON, a wrong or missing type, an absent or null
  // token, a token of the wrong shape. The last one repeats the token under another case with
  // null, and is refused although the first token is an object.
  for (std::string_view line :
       {"not json\n", R"({"type":"Auth","token":{}})" "\n", R"({"type":"auth"})" "\n",
        R"({"type":"auth","token":null})" "\n", "\n", "", "null\n", R"({"token":{}})" "\n",
        R"({"type":"auth","token":"abc"})" "\n", R"({"type":"auth","token":{"data":{"role":5}}})" "\n",
        R"({"type":7,"token":{}})" "\n", R"([{"type":"auth","token":{}}])" "\n",
        R"({"type":"auth","token":{},"Token":null})" "\n"}) {
    auto r = DecodeAuthRequest(line);
    // Stops the test on an unexpected success, since the next lines read the error, which exists
    // only on failure.
    ASSERT_FALSE(r) << line;
    EXPECT_TRUE(r.error().Is(ErrNoAuthToken)) << line;
    EXPECT_EQ(r.error().message(), "no auth token");
  }
}

TEST(AuthLineTest, ReadsTheTokenSpacedAndOrderedFreely) {
  // Mixes leading spaces, member names in other cases, the token before the type, an unknown
  // member and a carriage return before the line feed.
  auto r = DecodeAuthRequest(
      R"(  { "TOKEN" : { "Signature" : "c2ln", "DATA" : { "nonce":"n1", "role":"md" } } , "type" : "auth", "x":1 } )"
      "\r\n");
  ASSERT_TRUE(r);
  // The signature is kept as the text that was sent; reading the line does not decode it.
  EXPECT_EQ(r->Signature, "c2ln");
  EXPECT_EQ(r->Data.Nonce, "n1");
  EXPECT_EQ(r->Data.Role, "md");
  // An empty token object is present: it goes on to verification.
  EXPECT_TRUE(DecodeAuthRequest(R"({"type":"auth","token":{}})"));
}

TEST(AuthLineTest, ReplyLinesByteForByte) {
  // An empty device leaves out the whole member, not just its value.
  EXPECT_EQ(DeniedReply(), "{\"type\":\"denied\",\"reason\":\"denied\"}\n");
  EXPECT_EQ(EncodeAuthReply("ok", "Desk <1> & co", ""), "{\"type\":\"ok\",\"device\":\"Desk \\u003c1\\u003e \\u0026 co\"}\n");
  EXPECT_EQ(EncodeAuthReply("ok", "", ""), "{\"type\":\"ok\"}\n");
  // The quote and the line feed in the device come out escaped, so the reply remains one line.
  EXPECT_EQ(EncodeAuthReply("ok", "a\"b\n", ""), "{\"type\":\"ok\",\"device\":\"a\\\"b\\n\"}\n");
}

}  // namespace
}  // namespace corvane::lan
