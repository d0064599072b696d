// The hand-off between an elevated `open` and the one that started it, over
// the system's real named pipes (here both ends in one process).
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/win32/elevated_open.h"

namespace vortlin::win32 {
namespace {

using namespace std::chrono_literals;

TEST(HandOffPipe, CarriesTheWholeTextToTheProcessThatWaits) {
  auto pipe = HandOffPipe::listen();
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message();
  const std::string text =
      "Enlace de acceso de un solo uso, válido 60 s: http://127.0.0.1:7075/#login=" + std::string(64, 'a') +
      "\nhttp://127.0.0.1:7075/#login=" + std::string(64, 'a') + std::string(3000, 'x');
  bool sent = false;
  std::thread writer([&] { sent = sendToHandOffPipe(GetCurrentProcessId(), text); });
  auto got = pipe->receive(nullptr, 30s);
  writer.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, text);
}

TEST(HandOffPipe, OnlyOneWaitsPerProcessAndNothingReachesAProcessThatDoesNotWait) {
  auto first = HandOffPipe::listen();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(HandOffPipe::listen().has_value()) << "a second pipe of that name is refused";
  // No process with this id waits: nothing is written anywhere.
  EXPECT_FALSE(sendToHandOffPipe(GetCurrentProcessId() + 4, "x\ny"));
}

TEST(HandOffPipe, AWriterThatEndsWithoutConnectingEndsTheWait) {
  auto pipe = HandOffPipe::listen();
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message();
  // Stands for an elevated copy that ended without handing anything over.
  HANDLE ended = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(ended, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto got = pipe->receive(ended, 60s);
  CloseHandle(ended);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "la copia elevada no entregó ningún enlace");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "not the whole limit";
}

TEST(HandOffPipe, ATextTooLargeIsRefused) {
  auto listening = HandOffPipe::listen();
  ASSERT_TRUE(listening.has_value()) << listening.error().message();
  std::thread writer([] { sendToHandOffPipe(GetCurrentProcessId(), std::string(40000, 'z')); });
  {
    HandOffPipe pipe = std::move(*listening);
    EXPECT_FALSE(pipe.receive(nullptr, 30s).has_value());
  }  // closed: the writer's last write fails and it ends
  writer.join();
}

}  // namespace
}  // namespace vortlin::win32
