#include "host/http/retry_policy.h"
#include "host/ews/ews_sim_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{
// Lists the whole mailbox top level, exports a few items: every call kind.
void exercise(EWS_Client& client)
{
  EWS_Folders top, inbox;
  ASSERT_TRUE(client.list_folders(10, top, true)) << client.last_error();
  const EWS_Folder* in = Ews_Sim::named(top, "Inbox");
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(client.list_folders(in->id, inbox, true)) << client.last_error();
  const EWS_Folder* page = Ews_Sim::named(inbox, "Exactly one page");
  ASSERT_NE(page, nullptr);
  EWS_Items items;
  ASSERT_TRUE(client.list_items(page->id, make_ews_item_appender(items), 0, 10)) << client.last_error();
  ASSERT_EQ(items.size(), 10u);
  EWS_Export_Requests requests(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    requests[i].id = items[i].id;
  ASSERT_TRUE(client.export_items(requests)) << client.last_error();
  for (const EWS_Export_Request& r : requests)
    EXPECT_TRUE(r.data.ptr) << r.id << " " << r.status.text();
}
}  // namespace

TEST(EwsClientFaults, RecoversFromServerBusyWithTheSuggestedBackOff)
{
  Ews_Sim env;
  env.sim.set_faults({{"busy_rate", 0.4}, {"busy_backoff_ms", 20}});
  auto client = env.client();
  Log_Capture capture;
  exercise(*client);
  const long busy = env.fault_count("busy");
  EXPECT_GT(busy, 0);
  EXPECT_EQ(static_cast<long>(client->retries()), busy);
  EXPECT_EQ(static_cast<long>(capture.count_at(LM_WARNING)), busy);
  EXPECT_TRUE(capture.contains("ErrorServerBusy"));
  EXPECT_TRUE(capture.contains("alice.archer@demo.exosim.test"));
  // The wait logged is the one the server suggested.
  EXPECT_TRUE(capture.contains("; retry 1 in 20 ms"));
}

TEST(EwsClientFaults, RecoversFromUnavailableDroppedAndTruncatedAnswers)
{
  Ews_Sim env;
  env.sim.set_faults({{"ews_503_rate", 0.3}, {"drop_rate", 0.3}, {"truncate_rate", 0.5}});
  auto client = env.client();
  exercise(*client);
  const long faults = env.fault_count("ews_503") + env.fault_count("drop") + env.fault_count("truncate");
  EXPECT_GT(env.fault_count("ews_503"), 0);
  EXPECT_GT(env.fault_count("drop"), 0);
  EXPECT_EQ(static_cast<long>(client->retries()), faults);
}

TEST(EwsClientFaults, AnExhaustedBudgetFailsCleanly)
{
  Ews_Sim env;
  env.sim.set_faults({{"busy_rate", 1.0}, {"busy_backoff_ms", 5000}});
  EWS_Params::set_retry_budget(1);
  auto client = env.client();
  Log_Capture capture;
  EWS_Folders folders;
  EXPECT_FALSE(client->list_folders(10, folders, true));
  EXPECT_TRUE(folders.empty());
  EXPECT_NE(client->last_error().find("ErrorServerBusy"), std::string::npos);
  EXPECT_EQ(client->retries(), 0u);
  EXPECT_TRUE(capture.contains("retry budget of 1 seconds exhausted"));
  EXPECT_EQ(env.fault_count("busy"), 1);

  // Short waits are retried until the budget runs out, then the call fails.
  env.sim.set_faults({{"busy_rate", 1.0}, {"busy_backoff_ms", 300}});
  env.sim.reset_counters();
  EXPECT_FALSE(client->list_folders(10, folders, true));
  EXPECT_GE(client->retries(), 2u);
  EXPECT_EQ(env.fault_count("busy"), static_cast<long>(client->retries()) + 1);
}

// The EWS client's use of the host retry policy: a base delay from its settings and
// back-offs growing to a minute.
TEST(EwsRetryPolicy, WaitsAsToldOrBacksOffExponentiallyWithinTheBudget)
{
  Retry_Policy policy(100, Retry_Policy::RETRY_TRANSIENT, 10, 60000);
  EXPECT_EQ(policy.next_delay(Host_Status::make(HOST_STATUS_THROTTLED, "ErrorServerBusy", "", 250)), 250);
  EXPECT_EQ(policy.next_delay(Host_Status::make(HOST_STATUS_TRANSIENT, "connection", "")), 10);
  EXPECT_EQ(policy.next_delay(Host_Status::make(HOST_STATUS_TRANSIENT, "connection", "")), 20);
  EXPECT_EQ(policy.next_delay(Host_Status::make(HOST_STATUS_THROTTLED, "HTTP 503", "")), 40);
  EXPECT_EQ(policy.next_delay(Host_Status::make(HOST_STATUS_PERMANENT, "ErrorAccessDenied", "")), -1);
  EXPECT_FALSE(policy.budget_exhausted());
  EXPECT_EQ(policy.next_delay(Host_Status::make(HOST_STATUS_THROTTLED, "ErrorServerBusy", "", 200000)), -1);
  EXPECT_TRUE(policy.budget_exhausted());
  EXPECT_EQ(policy.retries(), 4);

  Retry_Policy capped(100000, Retry_Policy::RETRY_TRANSIENT, 1000, 60000);
  long last = 0;
  for (int i = 0; i < 20; ++i)
    last = capped.next_delay(Host_Status::make(HOST_STATUS_TRANSIENT, "x", ""));
  EXPECT_EQ(last, 60000);
}

namespace
{
const char* const find_item_answer =
  "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
  "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
  "<s:Header><h:ServerVersionInfo MajorVersion=\"15\" MinorVersion=\"20\" MajorBuildNumber=\"1\" "
  "MinorBuildNumber=\"0\" Version=\"V2018_01_08\" "
  "xmlns:h=\"http://schemas.microsoft.com/exchange/services/2006/types\"/>"
  "</s:Header><s:Body>"
  "<FindItemResponse xmlns=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
  "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">"
  "<ResponseMessages><FindItemResponseMessage ResponseClass=\"Success\"><ResponseCode>NoError</ResponseCode>"
  "<RootFolder IndexedPagingOffset=\"2\" TotalItemsInView=\"2\" IncludesLastItemInRange=\"true\"><t:Items>"
  "<t:Message><t:ItemId Id=\"AAMkA1\" ChangeKey=\"CQAAA1\"/><t:Subject>Quarterly report</t:Subject>"
  "<t:DateTimeCreated>2024-03-01T10:00:00Z</t:DateTimeCreated>"
  "<t:LastModifiedTime>2024-03-01T12:30:00.123+02:00</t:LastModifiedTime></t:Message>"
  "<t:Contact><t:ItemId Id=\"AAMkA2\" ChangeKey=\"EQAAA2\"/><t:Subject></t:Subject>"
  "<t:DisplayName>Ann Lee</t:DisplayName></t:Contact>"
  "</t:Items></RootFolder></FindItemResponseMessage></ResponseMessages></FindItemResponse></s:Body></s:Envelope>";
}  // namespace

TEST(EwsSoapTransport, ReadsAnswersWhateverTheirPrefixesAndSendsTheHeaders)
{
  Scripted_Request seen;
  Scripted_Server server(
    [&](const Scripted_Request& r)
    {
      seen = r;
      Scripted_Reply reply;
      reply.headers["Content-Type"] = "text/xml; charset=utf-8";
      reply.body = find_item_answer;
      return reply;
    });
  EWS_Client client;
  ASSERT_TRUE(client.init(server.url("/EWS/Exchange.asmx"), "user@contoso.test", Secure_String("pw"), nullptr,
                          "boss@contoso.test"));
  EWS_Items items;
  ASSERT_TRUE(client.list_items("FOLDER1", make_ews_item_appender(items), 0, 50)) << client.last_error();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "AAMkA1");
  EXPECT_EQ(items[0].change_key, "CQAAA1");
  EXPECT_EQ(items[0].subject, "Quarterly report");
  EXPECT_EQ(items[0].type, EWS_ITEM_TYPE_MESSAGE);
  EXPECT_EQ(items[0].ctime, 1709287200);
  EXPECT_EQ(items[0].mtime, 1709287200 + 1800);
  EXPECT_EQ(items[1].type, EWS_ITEM_TYPE_CONTACT);
  EXPECT_EQ(items[1].display_name, "Ann Lee");

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/EWS/Exchange.asmx");
  EXPECT_EQ(seen.headers["x-anchormailbox"], "boss@contoso.test");
  EXPECT_EQ(seen.headers["authorization"], "Basic dXNlckBjb250b3NvLnRlc3Q6cHc=");
  EXPECT_NE(seen.headers["content-type"].find("text/xml"), std::string::npos);
  EXPECT_NE(seen.body.find("<t:PrincipalName>boss@contoso.test</t:PrincipalName>"), std::string::npos);
  EXPECT_NE(seen.body.find("RequestServerVersion Version=\"Exchange2013_SP1\""), std::string::npos);
  EXPECT_NE(seen.body.find("<m:IndexedPageItemView MaxEntriesReturned=\"50\" Offset=\"0\" BasePoint=\"Beginning\""),
            std::string::npos);
  EXPECT_NE(seen.body.find("<t:FolderId Id=\"FOLDER1\""), std::string::npos);
}

TEST(EwsSoapTransport, HonoursRetryAfterOn429AndRenewsARefusedToken)
{
  Exo_Sim_Process sim;
  int calls = 0;
  std::vector<std::string> tokens;
  Scripted_Server server(
    [&](const Scripted_Request& r)
    {
      Scripted_Reply reply;
      tokens.push_back(r.headers.count("authorization") ? r.headers.at("authorization") : "");
      ++calls;
      if (calls == 1)
      {
        reply.status = 429;
        reply.headers["Retry-After"] = "1";
      }
      else if (calls == 2)
        reply.status = 401;
      else
        reply.body = find_item_answer;
      return reply;
    });
  Office365_Auth_Entry entry = sim.entry();
  entry.ews_endpoint = server.url("/EWS/Exchange.asmx");
  auto auth = std::make_shared<Office365_Auth>(entry, sim.base() + "/.default");
  EWS_Params::set_retry_base_delay_ms(10);
  EWS_Client client;
  ASSERT_TRUE(client.init(entry.ews_endpoint, "", Secure_String(), auth, "alice.archer@demo.exosim.test"));
  const auto start = std::chrono::steady_clock::now();
  EWS_Items items;
  ASSERT_TRUE(client.list_items("F", make_ews_item_appender(items), 0, 5)) << client.last_error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(client.retries(), 1u);
  EXPECT_EQ(auth->requests(), 2u);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], tokens[1]);
  EXPECT_NE(tokens[1], tokens[2]);
  EXPECT_EQ(tokens[2].compare(0, 7, "Bearer "), 0);
  EWS_Params::reset();
}
