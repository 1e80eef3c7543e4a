# The company and copyright fields of the Windows program's version resource.
# The project has no company: its developers stand for it, from the project's
# first year to YEAR, the year of the commit built.
function(hand_history_repair_copyright year company_result copyright_result)
    set(company "the hand_history_repair developers")
    set(years 2026)
    if(year GREATER 2026)
        string(APPEND years "-${year}")
    endif()
    set(${company_result} "${company}" PARENT_SCOPE)
    set(${copyright_result} "Copyright (C) ${years} ${company}" PARENT_SCOPE)
endfunction()
