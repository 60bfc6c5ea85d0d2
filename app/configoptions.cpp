/*
 * Turns the config command's option words into two handset lines and a login pair. Each word is
 * looked up in the option table, its value is checked, and " option value" is appended to the WLAN
 * or telephony line the entry names. startLine, appendOption and endLine run in that order on
 * fixed buffers; appendOption refuses before writing anything, so the CR LF from endLine always
 * fits.
 */
#include "app/configoptions.h"

#include <stdio.h>
#include <string.h>

#include "app/config.h"
#include "app/login.h"
#include "app/trace.h"
#include "app/words.h"

static const char* const wepIndexValues[] = {"1", "2", "3", "4"};
static const char* const cipherValues[] = {"none",     "wep",      "wep128", "tkip",
                                           "aes-wrap", "aes-ccmp", "ckip"};
static const char* const securityModeValues[] = {"open", "wpa-psk",       "wpa2-psk",
                                                 "leap", "peap-mschapv2", "eap-md5"};
static const char* const assocValues[] = {"none", "wpa", "wpa2"};
static const char* const authValues[] = {"none", "eap-md5", "leap", "peap-mschapv2"};
static const char* const regdomainValues[] = {"world", "usa", "canada", "etsi", "spain", "france"};
static const char* const powerSaveValues[] = {"active", "poll", "uapsd"};
// Shared by /power-mode and /power-mode-call.
static const char* const powerModeValues[] = {"active", "short-doze", "long-doze"};
static const char* const protValues[] = {"h323", "sip"};

// Expands to an array and its element count, for an entry's values and valueCount; it counts
// correctly only for a true array, not a pointer.
#define VALUES(list) list, (int)(sizeof list / sizeof list[0])

// Searched by exact word in this order. The target sends each option to the WLAN line, the
// telephony line or the login pair, and a null value list accepts any value.
const ConfigOption configOptions[] = {
    {"/ssid", NULL, 0, configWlanLine},
    {"/wep-key", NULL, 0, configWlanLine},
    {"/wep-index", VALUES(wepIndexValues), configWlanLine},
    {"/cipher", VALUES(cipherValues), configWlanLine},
    {"/security-mode", VALUES(securityModeValues), configWlanLine},
    {"/assoc", VALUES(assocValues), configWlanLine},
    {"/auth", VALUES(authValues), configWlanLine},
    {"/passphrase", NULL, 0, configWlanLine},
    {"/user", NULL, 0, configWlanLine},
    {"/password", NULL, 0, configWlanLine},
    {"/regdomain", VALUES(regdomainValues), configWlanLine},
    {"/power-save", VALUES(powerSaveValues), configWlanLine},
    {"/power-mode", VALUES(powerModeValues), configWlanLine},
    {"/power-mode-call", VALUES(powerModeValues), configWlanLine},
    {"/gk-addr", NULL, 0, configPhoneLine},
    {"/e164", NULL, 0, configPhoneLine},
    {"/h323", NULL, 0, configPhoneLine},
    {"/prot", VALUES(protValues), configPhoneLine},
    {"/login", NULL, 0, configLogin},
};
const int configOptionCount = (int)(sizeof configOptions / sizeof configOptions[0]);

bool isOneOf(const char* value, const char* const* list, int count) {
  for (int i = 0; i < count; i++)
    if (strcmp(value, list[i]) == 0) return true;
  return false;
}

// The longest line, its CR LF included (a terminating zero follows it).
static const int configLineMax = ConfigLine::size - 1;

static void startLine(ConfigLine* line, const char* text) {
  line->length = snprintf(line->text, sizeof line->text, "%s", text);
}

// Appends " option value"; false, with nothing appended, when the line and
// its CR LF would no longer fit.
static bool appendOption(ConfigLine* line, const char* option, const char* value) {
  size_t added = 1 + strlen(option) + 1 + strlen(value);
  // The 2 keeps room for the CR LF. For example, the WLAN start line has 22 characters; "/ssid"
  // with "net" adds 10, giving 32, and 32 + 2 = 34 is within 1023.
  if ((size_t)line->length + added + 2 > (size_t)configLineMax) return false;
  line->length += snprintf(line->text + line->length, sizeof line->text - line->length, " %s %s",
                           option, value);
  return true;
}

static void endLine(ConfigLine* line) {
  // No check is needed here: every accepted append left room for these two characters.
  line->length += snprintf(line->text + line->length, sizeof line->text - line->length, "\r\n");
}

int parseConfigOptions(int count, char** words, ConfigRequest* request) {
  ConfigLine& wlan = request->wlan;
  ConfigLine& phone = request->phone;
  startLine(&wlan, "config change WLANMGR0");
  startLine(&phone, "config change PHONE SIG");
  // Compared with the final length to tell whether any telephony option was appended.
  const int phoneStart = phone.length;
  request->user = "admin";
  request->password = "kv30";

  for (int i = 0; i < count; i++) {
    const char* word = words[i];
    const ConfigOption* option = NULL;
    for (int k = 0; k < configOptionCount; k++) {
      if (strcmp(word, configOptions[k].word) == 0) {
        option = &configOptions[k];
        break;
      }
    }
    if (option == NULL) {
      printf("velkor: unrecognized option: %s\n", word);
      return 1;
    }
    // Also steps past the value, so the loop's next word is the next option.
    i++;
    if (i >= count) {
      printf("velkor: missing option to %s\n", option->word);
      return 1;
    }
    char* value = words[i];
    if (hasControlCharacter(value)) {
      printf("velkor: control character in option to %s\n", option->word);
      return 1;
    }
    // The login pair goes into no line. Its value is cut at the comma in place, so user and
    // password point into the words.
    if (option->target == configLogin) {
      splitLoginValue(value, &request->user, &request->password);
      if (traceEnabled) {
        printf("velkor: using login (%s,%s)\n", request->user, request->password);
      }
      continue;
    }
    if (option->values != NULL && !isOneOf(value, option->values, option->valueCount)) {
      printf("velkor: unexpected option to %s\n", option->word);
      // A value outside the list is dropped with a message and the run goes on, unlike the
      // refusals that return 1.
      continue;
    }
    if (!appendOption(option->target == configWlanLine ? &wlan : &phone, option->word, value)) {
      printf("velkor: configuration line too long (at most %d characters).\n", configLineMax);
      return 1;
    }
  }
  endLine(&wlan);
  // The telephony line gets its CR LF, and is sent, only when it grew past its start text.
  request->sendPhone = phone.length != phoneStart;
  if (request->sendPhone) endLine(&phone);
  return 0;
}
