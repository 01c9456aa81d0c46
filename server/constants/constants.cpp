#include "server/constants/constants.h"

#include <mutex>

namespace keyvane::constants {
namespace {
std::mutex keyvane_url_mutex;
std::string keyvane_url;  // guarded by keyvane_url_mutex
}  // namespace

std::string KeyvaneURL() {
  std::lock_guard<std::mutex> lock(keyvane_url_mutex);
  return keyvane_url;
}

void SetKeyvaneURL(std::string url) {
  std::lock_guard<std::mutex> lock(keyvane_url_mutex);
  keyvane_url = std::move(url);
}

std::string FillKeyvaneURLOnce(const std::string& url) {
  std::lock_guard<std::mutex> lock(keyvane_url_mutex);
  if (keyvane_url.empty()) keyvane_url = url;
  return keyvane_url;
}

}  // namespace keyvane::constants
