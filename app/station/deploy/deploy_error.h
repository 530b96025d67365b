#pragma once
// Why a deployment did not happen (Refused: the board's files were not
// touched) or went wrong after the swap (AfterSwap: they may have changed,
// and the backup directory says where to go back). Discovery fails with the
// Refused form, code "deploy_no_board".

#include <string>
#include <variant>

namespace station::deploy {

struct DeployRefused {
  std::string code;
  std::string message;
  std::string detail;
};

struct DeployAfterSwap {
  std::string message;
  std::string detail;  // ends with the rollback hint
  std::string backup_directory;
};

using DeployError = std::variant<DeployRefused, DeployAfterSwap>;

}  // namespace station::deploy
