@echo off
rem Gives every ticket in an inbound directory a long description, then
rem starts the ticket processor.
rem
rem   brimtal-inbound.cmd [INBOUND]
rem
rem INBOUND defaults to C:\Fido\Inbound. Names with spaces are fine, and the
rem match of *.tic ignores letter case. brimtal exits 0 (long description
rem already there) or 2 (written); anything else (1: not changed, 9009:
rem brimtal not found, a negative code: stopped) is reported for that ticket
rem and the loop goes on. The count of such tickets is reported at the end;
rem the ticket processor runs in any case.
setlocal
set "INBOUND=%~1"
if "%INBOUND%"=="" set "INBOUND=C:\Fido\Inbound"
set TICKETS=0
set FAILED=0
pushd "%INBOUND%"
for %%f in (*.tic) do call :ticket "%%~ff"
popd
echo brimtal-inbound: %FAILED% of %TICKETS% ticket(s) not changed>&2
MyTicker -tickit
goto :eof

:ticket
set /a TICKETS+=1
brimtal "%~1"
rem "if errorlevel N" is true for N and above, so a negative code would pass
rem for success: the code is compared as it is.
set "CODE=%errorlevel%"
if "%CODE%"=="0" goto :eof
if "%CODE%"=="2" goto :eof
echo brimtal-inbound: "%~1" was not changed (brimtal exit code %CODE%)>&2
set /a FAILED+=1
goto :eof
