require "vacation";
vacation :days 7 :subject "Out of office" "I am out until Monday.";
