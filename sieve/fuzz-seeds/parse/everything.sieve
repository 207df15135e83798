require ["date", "body", "include", "fileinto", "vacation", "envelope", "redirect",
         "variables", "imap4flags", "relational", "subaddress", "comparator-i;octet",
         "comparator-i;ascii-casemap", "comparator-i;ascii-numeric"];
global ["team", "Mail.From_2"];
set :lower :upperfirst "who" "${1}";
if anyof (header :contains ["Subject", "X-Spam"] ["viagra", "${team}"],
          address :domain :is ["from", "sender"] "example.com",
          envelope :user "to" "postmaster",
          exists "X-List-Id",
          not size :under 10K,
          allof (body :raw :matches "*unsubscribe*", body :content ["text/plain"] "x"),
          date :zone "-0800" :value "ge" "date" "hour" "17",
          currentdate :originalzone :count "lt" "weekday" "5",
          hasflag :is ["\\Seen \\Flagged"],
          string :matches "${who}" "*admin*",
          true, false) {
  fileinto :flags ["\\Seen", "$Label1"] "INBOX.${1}";
  setflag "\\Flagged";
  addflag ["$Work", "\\Answered"];
  removeflag "\\Draft";
  keep :flags "\\Seen";
  stop;
} elsif size :over 10M {
  redirect "archive@example.com";
  discard;
} else {
  vacation :days 3 :subject "Away" :from "me@example.com"
           :addresses ["me@example.com", "alias@example.com"] "I am away.";
  include :personal :once :optional "common";
  return;
}
