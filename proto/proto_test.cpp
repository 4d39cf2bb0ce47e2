/*
 * Pins the contract of the compiled protobuf definitions by walking their descriptors, without
 * starting a server. File() gives the tests their common starting point, and each test then checks
 * one side of the contract: call order, HTTP bindings, field presence, key widths or JSON names.
 * The expected lists are written out by hand, so a deliberate change to the definitions has to be
 * made here too. No test depends on another.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/platform/httprule/httprule.h"
#include "main.grpc.pb.h"
#include "main.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;

// PingReq serves only as a way to reach the file that declares it. The descriptor belongs to the
// generated pool, so callers do not free it.
const FileDescriptor* File() { return ferrule::hollowmark_server::PingReq::descriptor()->file(); }

TEST(ProtoTest, ServiceDeclaresTheCallsInOrder) {
  // Registration order of the REST routes follows this order, and route
  // selection depends on it (GetMe must come after GetUserById).
  const std::vector<std::string> want = {
      "Ping", "Echo", "Signup", "RefreshPassword", "Login", "Refresh", "DeleteAccount", "GetTerms",
      "GetPrivacy", "GetConsent", "GetUsers", "GetUserById", "GetMe", "AddUserRole",
      "DeleteUserRole", "GetPermissions", "UploadFile", "DownloadFile", "AddScenario",
      "GetMyScenarios", "GetScenariosCatalog", "GetFullScenario", "GetScenario", "UpdateScenario",
      "PublicScenario", "DraftScenario", "DeleteScenario", "AddScenarioPlace",
      "UpdateScenarioPlace", "DeleteScenarioPlace", "AddGame", "GetGames", "GetGame", "UpdateGame",
      "StartGame", "PauseGame", "PlayGame", "FinishGame", "ResetGame", "DeleteGame", "AddTeam",
      "UpdateTeam", "DeleteTeam", "GiveTeamApplications", "GetTeamStory", "AddTeamAction",
      "DeleteLastTeamAction", "GetGameRules", "UpdateGameRules", "ClearTeamLockout", "GetGameBoard",
      "GetGameActions", "VoidTeamAction", "RestoreTeamAction", "AddGameMessage", "GetGameMessages",
      "GetTeamMessages", "AddGameStaff", "RemoveGameStaff", "GetGameStaff"};
  // The name comes from the generated gRPC code and the lookup from the descriptor pool, so this
  // also shows that the two agree.
  const auto* svc = ferrule::hollowmark_server::HollowmarkServer::service_full_name();
  const auto* service = File()->pool()->FindServiceByName(svc);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(std::string(svc), "ferrule.hollowmark_server.HollowmarkServer");
  // Must be an ASSERT: the loop indexes want by method position and would run past its end if the
  // service had more calls.
  ASSERT_EQ(service->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    EXPECT_EQ(m->name(), want[i]) << "position " << i;
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
  }
  // Counts top-level messages only; a nested message does not change the number.
  EXPECT_EQ(File()->message_type_count(), 131);
  EXPECT_EQ(File()->enum_type_count(), 0);
}

// An ASSERT that fails inside the loop ends the whole test, so the methods after it go unchecked
// in that run.
TEST(ProtoTest, EveryMethodHasOneUsableHttpBinding) {
  const auto* service = File()->service(0);
  // Keyed by verb and path together, so GET and DELETE may share a path while a second GET on it
  // is reported.
  std::set<std::pair<std::string, std::string>> seen;
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    SCOPED_TRACE(m->name());
    auto rules = hollowmark::platform::httprule::Read(m);
    ASSERT_TRUE(rules.has_value()) << rules.error().Message();
    ASSERT_EQ(rules->size(), 1u);  // no additional bindings
    const auto& rule = rules->front();
    const std::string& verb = rule.method;
    const std::string& path = rule.path.text;
    EXPECT_FALSE(rule.custom);
    // With start position 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(path.rfind("/api/", 0), 0u) << path;
    EXPECT_TRUE(seen.insert({verb, path}).second) << "duplicate route " << verb << " " << path;
    EXPECT_TRUE(rule.path.verb.empty()) << path;
    // An empty response_body means that the whole response message becomes the HTTP body.
    EXPECT_EQ(rule.response_body, "");
    // GET and DELETE carry no body; the others take all of it or none.
    if (verb == "GET" || verb == "DELETE") {
      EXPECT_EQ(rule.body, "");
    } else {
      // "*" maps the whole HTTP body onto the request message; naming a single field as the body
      // is not accepted.
      EXPECT_TRUE(rule.body.empty() || rule.body == "*") << rule.body;
    }
    // Every path variable is one whole segment and names a scalar field of the request.
    for (const auto& var : rule.path.variables) {
      EXPECT_EQ(var.count, 1u) << var.field_path;
      EXPECT_EQ(rule.path.segments[var.first].kind, hollowmark::platform::httprule::Segment::Kind::kWildcard);
      // Resolves the variable against the request type. Exactly one step is expected, so the
      // variable names a field of the request itself and not one inside a nested message.
      auto fields = hollowmark::platform::httprule::ResolveFieldPath(m->input_type(), var.field_path);
      ASSERT_TRUE(fields.has_value()) << fields.error().Message();
      EXPECT_EQ(fields->size(), 1u) << var.field_path;
      EXPECT_NE(fields->back()->cpp_type(), FieldDescriptor::CPPTYPE_MESSAGE) << var.field_path;
    }
    const auto& op = m->options().GetExtension(
        grpc::gateway::protoc_gen_openapiv2::options::openapiv2_operation);
    EXPECT_FALSE(op.summary().empty());
  }
}

TEST(ProtoTest, OnlyTheListedOptionalFieldsTrackPresence) {
  std::set<std::string> optional;
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const auto* msg = File()->message_type(i);
    for (int j = 0; j < msg->field_count(); ++j) {
      const FieldDescriptor* f = msg->field(j);
      if (f->has_optional_keyword()) optional.insert(f->full_name());
      // Singular message fields track presence without the keyword and repeated fields have none,
      // so both are left out. For the rest, presence must come from the keyword, which also rules
      // out a scalar inside a oneof.
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
        EXPECT_EQ(f->has_presence(), f->has_optional_keyword()) << f->full_name();
      }
    }
  }
  // Compares whole sets, so a field that gains the keyword fails the test just as one that loses
  // it does.
  EXPECT_EQ(optional, (std::set<std::string>{"ferrule.hollowmark_server.Scenario.description",
                                             "ferrule.hollowmark_server.Scenario.image",
                                             "ferrule.hollowmark_server.Game.started_at",
                                             "ferrule.hollowmark_server.Game.ended_at",
                                             "ferrule.hollowmark_server.TeamStanding.last_move_at",
                                             "ferrule.hollowmark_server.TeamStanding.last_new_place_at",
                                             "ferrule.hollowmark_server.TeamStanding.locked_until",
                                             "ferrule.hollowmark_server.GameAction.voided_at"}));

  ferrule::hollowmark_server::Game game;
  EXPECT_FALSE(game.has_started_at());
  // Asking for the mutable field is enough to mark it present, even though nothing is written into
  // it.
  game.mutable_started_at();
  EXPECT_TRUE(game.has_started_at());
  ferrule::hollowmark_server::Scenario scenario;
  // An empty string that was set counts as present. This is how a cleared description differs from
  // one that was not sent.
  scenario.set_description("");
  EXPECT_TRUE(scenario.has_description());
  EXPECT_FALSE(scenario.has_image());
}

// The first loop looks for 64-bit fields outside the two lists, the second checks that the nine
// listed requests really are wide. In protobuf JSON a 64-bit 7 is written as the string "7" and a
// 32-bit one as the number 7.
TEST(ProtoTest, TeamKeysOfNineCallsAreWide) {
  // The team key is 64-bit in these requests and 32-bit everywhere else, and
  // so are the keys of moves and messages; the width changes the wire form
  // and the JSON form.
  const std::set<std::string> wide = {"DeleteTeamReq",     "GiveTeamApplicationsReq", "GetTeamStoryReq",
                                      "AddTeamActionReq",  "DeleteLastTeamActionReq", "ClearTeamLockoutReq",
                                      "VoidTeamActionReq", "RestoreTeamActionReq",    "GetTeamMessagesReq"};
  const std::set<std::string> otherKeys = {
      "GetGameActionsReq.after_id", "GameAction.id",     "VoidTeamActionReq.action_id",
      "RestoreTeamActionReq.action_id", "AddGameMessageRsp.id", "GetTeamMessagesReq.after_id", "GameMessage.id"};
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const auto* msg = File()->message_type(i);
    for (int j = 0; j < msg->field_count(); ++j) {
      const FieldDescriptor* f = msg->field(j);
      if (f->type() == FieldDescriptor::TYPE_INT64) {
        // DeleteTeamReq.id passes by the first half, GameAction.id by the second. Another int64
        // field in a wide request must be listed in otherKeys, as VoidTeamActionReq.action_id is.
        EXPECT_TRUE((wide.count(msg->name()) && f->name() == "id") || otherKeys.count(msg->name() + "." + f->name()))
            << f->full_name();
      }
    }
  }
  for (const auto& name : wide) {
    const auto* msg = File()->FindMessageTypeByName(name);
    // A renamed or removed request gives null here, and the next line would dereference it.
    ASSERT_NE(msg, nullptr) << name;
    EXPECT_EQ(msg->FindFieldByName("id")->type(), FieldDescriptor::TYPE_INT64) << name;
  }
}

// Covers both spellings in the definitions: accessToken is already in camel case and stays as it
// is, while game_id turns into gameId.
TEST(ProtoTest, JsonNamesAreLowerCamelCase) {
  const auto* login = ferrule::hollowmark_server::LoginRsp::descriptor();
  EXPECT_EQ(login->FindFieldByName("accessToken")->json_name(), "accessToken");
  const auto* team = ferrule::hollowmark_server::AddTeamReq::descriptor();
  EXPECT_EQ(team->FindFieldByName("game_id")->json_name(), "gameId");
  const auto* signup = ferrule::hollowmark_server::SignupReq::descriptor();
  EXPECT_EQ(signup->FindFieldByName("accept_privacy")->json_name(), "acceptPrivacy");
}

}  // namespace
