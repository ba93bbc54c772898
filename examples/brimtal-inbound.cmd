@echo off
rem Gives every ticket in an inbound directory a long description, then
rem starts the ticket processor.
rem
rem   brimtal-inbound.cmd [INBOUND]
rem
rem INBOUND defaults to C:\Fido\Inbound. Names with spaces, %% and ^ are
rem fine, and the match of *.tic ignores letter case; a long name whose own
rem extension is not .tic (notes.ticket, whose short name may end in .TIC)
rem is left alone. brimtal exits 0 (long description already there) or 2
rem (written); anything else (1: not changed, 9009: brimtal not found, a
rem negative code: stopped) is reported for that ticket and the loop goes
rem on. The count of such tickets is reported at the end; the ticket
rem processor runs in any case.
setlocal DisableDelayedExpansion
set "INBOUND=%~1"
if "%INBOUND%"=="" set "INBOUND=C:\Fido\Inbound"
set TICKETS=0
set FAILED=0
pushd "%INBOUND%"
rem The name goes to :ticket in a variable, not as an argument of "call",
rem which would expand its %% signs and double its carets once more.
for %%f in (*.tic) do (set "TICKET=%%~ff" & call :ticket)
popd
echo brimtal-inbound: %FAILED% of %TICKETS% ticket(s) not changed>&2
MyTicker -tickit
goto :eof

:ticket
rem *.tic also matches a long name whose short name ends in .TIC.
if /i not "%TICKET:~-4%"==".tic" goto :eof
set /a TICKETS+=1
brimtal "%TICKET%"
rem "if errorlevel N" is true for N and above, so a negative code would pass
rem for success: the code is compared as it is.
set "CODE=%errorlevel%"
if "%CODE%"=="0" goto :eof
if "%CODE%"=="2" goto :eof
echo brimtal-inbound: "%TICKET%" was not changed (brimtal exit code %CODE%)>&2
set /a FAILED+=1
goto :eof
