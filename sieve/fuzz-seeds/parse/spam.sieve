require ["fileinto", "relational", "comparator-i;ascii-numeric"];
# Spam filter
if header :value "ge" :comparator "i;ascii-numeric" "X-Spam-Score" "5" {
  fileinto "Junk";
  stop;
}
if header :count "gt" "Received" "20" { discard; }
