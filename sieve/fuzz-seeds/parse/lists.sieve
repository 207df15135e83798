require ["fileinto", "subaddress", "envelope"];
if envelope :detail "to" ["lists", "news"] { fileinto "Lists.${1}"; }
elsif address :localpart ["From", "Sender"] "noreply" { fileinto "Bulk"; }
